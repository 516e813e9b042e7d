/*
** The name index: for each directory a lookup without regard to ASCII case
** needs, its names by their folded form, so that finding a case variant
** costs a hash lookup and not a directory scan.
**
** A directory is read the first time a lookup needs it, and its index is
** then kept current with the names this layer itself creates, renames and
** removes there, until the current directory is set again: each step of a
** run begins so, and a run has three, so every directory is read a few
** times per run at most, however many names it holds. Memory grows with the
** number of names: one copy of each name and a table of two 32-bit words a
** slot, at most three quarters full.
**
** A source's directory, whose index must list every case twin whenever it
** appeared, is watched from before it is read (inotify: names created or
** moved in), and each twin check first takes the names the kernel reported
** since: one non-blocking read a check, and no timestamp whose granularity
** could hide a name made in the same tick as the listing. The same watch
** tells, by the order of its events, whether a twin appeared in the
** instant between a name's check and its leaving (index_left): the kernel
** reports the leaving itself, so silence about it is never taken for
** "nothing happened". Where the watch cannot vouch (no inotify, its limits
** reached, events lost in an overflow, the watch gone), a file moved out
** stays unverified until its directory's search ends, which reads the
** directory once and brings back each file a twin now stands beside
** (index_settle; search.cpp): one reading a search, whatever the load.
**
** What the index does not see in a directory that is not watched (a copy's
** target): a name another process adds after the directory was read (a case
** variant made meanwhile is found by no lookup). A name another process
** removes meanwhile may still be listed; every caller therefore checks a
** variant the index gives against the directory before using it, and a name
** found gone is dropped.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "platform/posix/layer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/inotify.h>

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

static uint32_t folded_hash(const char *name)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (; *name; ++name)
        h = (h ^ static_cast<unsigned char>(fold_ascii(*name))) * 0x100000001b3ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

namespace {
enum : uint32_t { EMPTY = 0, REMOVED = 1 };  // slot values; a name's slot holds its offset + 2
}  // namespace

struct dir_index {
    dev_t dev;
    ino_t ino;
    std::vector<char> names;      // each name once, NUL-terminated
    std::vector<uint32_t> slots;  // pairs: name offset + 2 (or EMPTY, REMOVED), folded hash
    size_t live = 0, used = 0;    // names listed; slots not EMPTY
    int watch = -1;               // its inotify watch, or -1
    bool complete = false;        // watched from before it was read, and no event lost since
    dir_index *next;

    const char *at(uint32_t slot) const { return names.data() + (slot - 2); }
};

/* Rebuilds the table at a size for live names, dropping removed ones and their bytes. */
static bool rehash(dir_index &x, size_t want_live)
{
    size_t capacity = 16;
    while (capacity * 3 < want_live * 4 + 4)
        capacity *= 2;
    std::vector<uint32_t> slots;
    std::vector<char> names;
    try {
        slots.assign(capacity * 2, 0);
        names.reserve(x.names.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    const size_t mask = capacity - 1;
    for (size_t i = 0; i < x.slots.size(); i += 2) {
        if (x.slots[i] < 2)
            continue;
        const char *name = x.at(x.slots[i]);
        uint32_t offset = static_cast<uint32_t>(names.size());
        names.insert(names.end(), name, name + strlen(name) + 1);
        size_t j = x.slots[i + 1] & mask;
        while (slots[j * 2] != EMPTY)
            j = (j + 1) & mask;
        slots[j * 2] = offset + 2;
        slots[j * 2 + 1] = x.slots[i + 1];
    }
    x.slots.swap(slots);
    x.names.swap(names);
    x.used = x.live;
    return true;
}

static bool insert(dir_index &x, const char *name)
{
    size_t length = strlen(name) + 1;
    if (x.names.size() + length >= UINT32_MAX - 2)
        return false;
    if ((x.used + 1) * 4 > x.slots.size() / 2 * 3 && !rehash(x, x.live + 1 > x.live * 2 ? x.live + 1 : x.live * 2))
        return false;
    uint32_t offset = static_cast<uint32_t>(x.names.size());
    try {
        x.names.insert(x.names.end(), name, name + length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    uint32_t hash = folded_hash(name);
    const size_t mask = x.slots.size() / 2 - 1;
    size_t j = hash & mask;
    while (x.slots[j * 2] >= 2)
        j = (j + 1) & mask;
    x.used += x.slots[j * 2] == EMPTY;
    x.slots[j * 2] = offset + 2;
    x.slots[j * 2 + 1] = hash;
    ++x.live;
    return true;
}

/* Calls each(slot) for every listed name that matches name without regard to case, until it returns false. */
template <typename F>
static void each_variant(dir_index &x, const char *name, F each)
{
    uint32_t hash = folded_hash(name);
    const size_t mask = x.slots.size() / 2 - 1;
    for (size_t j = hash & mask; x.slots[j * 2] != EMPTY; j = (j + 1) & mask)
        if (x.slots[j * 2] >= 2 && x.slots[j * 2 + 1] == hash && same_folded(x.at(x.slots[j * 2]), name) &&
            !each(j * 2))
            return;
}

static void drop(dir_index &x, size_t slot)
{
    x.slots[slot] = REMOVED;
    --x.live;
}

static void forget_index(dir_index *x)
{
    for (dir_index **p = &cache.indexes; *p; p = &(*p)->next)
        if (*p == x) {
            *p = x->next;
            if (x->watch >= 0 && cache.notify_fd >= 0)
                inotify_rm_watch(cache.notify_fd, x->watch);
            if (x->watch >= 0 && x->watch == cache.leaving.watch) {
                cache.leaving.watch = -1;  // its number may be given to another directory's watch
                cache.leaving.lost = true;
            }
            delete x;
            return;
        }
}

static dir_index *find_index(dev_t dev, ino_t ino)
{
    for (dir_index *x = cache.indexes; x; x = x->next)
        if (x->dev == dev && x->ino == ino)
            return x;
    return nullptr;
}

/*
** At the process's end: the indexes freed, and the inotify instance handed
** to a helper process to close. The last close of an instance with watches
** waits for the kernel to free them (a grace period: milliseconds, on some
** kernels tens), and a process's end closes it so when nothing else does.
** The helper, a fork that touches nothing, waits until this process has let
** go of its own descriptor (the pipe's end closed), then ends, and the
** kernel frees the instance in its end, off the run's way. Where no helper
** can be had, the process's own end closes it.
*/
static void index_release_at_exit(void)
{
    index_forget_all();
    if (cache.notify_fd < 0)
        return;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return;
    pid_t helper = fork();
    if (helper == 0) {
        // It keeps the instance and its end of the pipe, and nothing else
        // (no output a caller reads to its end, no lock of the run's).
        int lo = cache.notify_fd < pipe_fds[0] ? cache.notify_fd : pipe_fds[0];
        int hi = cache.notify_fd < pipe_fds[0] ? pipe_fds[0] : cache.notify_fd;
        if (lo > 0)
            close_range(0, lo - 1, 0);
        if (hi > lo + 1)
            close_range(lo + 1, hi - 1, 0);
        close_range(hi + 1, ~0U, 0);
        char byte;
        // Interrupted at most a few times; bounded all the same, so that it never stays.
        for (int tries = 0; tries < 64 && read(pipe_fds[0], &byte, 1) < 0; ++tries) {
        }
        _exit(0);
    }
    if (helper > 0)
        close(cache.notify_fd);  // the helper holds it now
    cache.notify_fd = -1;
    close(pipe_fds[1]);  // the helper may go
    close(pipe_fds[0]);
}

/* Watches the directory fd for names created or moved in; x.watch stays -1 where no watch can be had. */
static void watch(dir_index &x, int fd)
{
    if (cache.notify_fd == -1 && (cache.notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0)
        cache.notify_fd = -2;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (cache.notify_fd >= 0)
        x.watch = inotify_add_watch(cache.notify_fd, self, IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR);
}

/*
** The index of the directory dirfd (st is its fstat), reading the directory
** when it has none yet; nullptr when it cannot be read or memory runs out,
** and the caller then looks names up by reading the directory itself.
*/
static dir_index *index_of(int dirfd, const struct stat &st)
{
    if (dir_index *x = find_index(st.st_dev, st.st_ino))
        return x;
    dir_index *x = new (std::nothrow) dir_index;
    if (!x)
        return nullptr;
    x->dev = st.st_dev;
    x->ino = st.st_ino;
    bool ok = rehash(*x, 0);
    int fd = ok ? openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    // Watched before the reading, so that nothing added during it goes
    // unseen: the index of a copy's target may become a source's (a step's
    // search of it), and a watch is cheaper than a second reading.
    if (fd >= 0)
        watch(*x, fd);
    x->complete = x->watch >= 0;
    ok = list_dir(fd, [&](const char *entry) { return insert(*x, entry); });
    if (!ok) {
        if (x->watch >= 0)
            inotify_rm_watch(cache.notify_fd, x->watch);
        delete x;
        return nullptr;
    }
    // Memory of the layer's own, given back when the process ends.
    if (!cache.indexes_freed_at_exit)
        cache.indexes_freed_at_exit = atexit(index_release_at_exit) == 0;
    x->next = cache.indexes;
    cache.indexes = x;
    return x;
}

/* Whether dirfd holds name exactly as spelled, now; st gets its lstat. */
static bool present(int dirfd, const char *name, struct stat &st)
{
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool index_find_variant(int dirfd, const struct stat &st, char *name, struct stat &found)
{
    // The first in byte order, so that the choice among several never depends on the listing's order.
    char best[NAME_MAX + 1] = "";
    dir_index *x = index_of(dirfd, st);
    if (x) {
        each_variant(*x, name, [&](size_t slot) {
            const char *candidate = x->at(x->slots[slot]);
            if (*best && strcmp(candidate, best) >= 0)
                return true;
            if (present(dirfd, candidate, found))
                strcpy(best, candidate);
            else
                drop(*x, slot);
            return true;
        });
    } else {
        // No index: the directory itself is read.
        list_dir_at(dirfd, ".", [&](const char *entry) {
            if (same_folded(entry, name) && (!*best || strcmp(entry, best) < 0))
                strcpy(best, entry);
            return true;
        });
    }
    if (!*best || (!x && !present(dirfd, best, found)))
        return false;
    memcpy(name, best, strlen(best));  // folding keeps the length
    return true;
}

/* Adds a name to x's index unless listed; false when memory ran out and x was forgotten. */
static bool add_name(dir_index *x, const char *name)
{
    bool listed = false;
    each_variant(*x, name, [&](size_t slot) { return !(listed = strcmp(x->at(x->slots[slot]), name) == 0); });
    if (listed || insert(*x, name))
        return true;
    forget_index(x);  // read again when next needed
    return false;
}

/*
** The kernel reports a directory's events in the order they happened: a
** twin of the name about to leave, made before that name's own move out, was
** made while both stood side by side.
*/
static void note_leaving(int wd, uint32_t mask, const char *name)
{
    auto &l = cache.leaving;
    if (!l.armed || l.left || wd != l.watch)
        return;
    if (strcmp(name, l.name) == 0) {
        if (mask & IN_MOVED_FROM)
            l.left = true;  // it has left: a twin made from now on is a file of its own
    } else if (!(mask & IN_MOVED_FROM) && same_folded(name, l.name)) {
        l.twin_came_first = true;
    }
}

/* Takes into the watched indexes every name the kernel reported created or moved in since the last call. */
static void take_reported_names(void)
{
    if (cache.notify_fd < 0)
        return;
    alignas(struct inotify_event) char buffer[16384];
    bool lost = false;
    for (;;) {
        ssize_t n = read(cache.notify_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (char *at = buffer; at < buffer + n;) {
            const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(at);
            at += sizeof *e + e->len;
            lost |= (e->mask & IN_Q_OVERFLOW) != 0;
            dir_index *x = cache.indexes;
            while (x && x->watch != e->wd)
                x = x->next;
            if (!x || e->wd < 0)
                continue;
            if (e->mask & IN_IGNORED) {
                if (x->watch == cache.leaving.watch && !cache.leaving.left)
                    cache.leaving.lost = true;
                x->watch = -1;  // the directory went, or its file system: trust it no more
                forget_index(x);
            } else if (e->len && e->name[0]) {
                note_leaving(e->wd, e->mask, e->name);
                if (!(e->mask & IN_MOVED_FROM))
                    add_name(x, e->name);
            }
        }
        // The kernel gives as many events as fit: room left over for the
        // longest one means none was queued, and no read is spent on asking.
        if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer)
            break;
    }
    // Names the kernel could not keep: no watched index is complete any
    // more, nor can the watch vouch for a name leaving. Not read again
    // (events lost in a flood would make each look cost a reading): a twin
    // made meanwhile is found when the search ends (index_settle).
    if (lost) {
        for (dir_index *x = cache.indexes; x; x = x->next)
            x->complete = false;
        if (cache.leaving.armed && !cache.leaving.left)
            cache.leaving.lost = true;
    }
}

bool index_find_twin(const char *dir, const struct stat &st, const char *name)
{
    // Opened only when the directory must be read or a variant checked.
    int dirfd = -1;
    auto open_dir = [&] {
        struct stat now;
        if (dirfd < 0 && (dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0 &&
            (fstat(dirfd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
            close(dirfd);
            dirfd = -1;
        }
        return dirfd >= 0;
    };
    bool twin = false;
    take_reported_names();
    dir_index *x = find_index(st.st_dev, st.st_ino);
    // An index read without a watch (none could be had) stays as read: what
    // it lacks is found when the search ends (index_settle).
    if (!x && open_dir())
        x = index_of(dirfd, st);
    if (!x) {
        if (open_dir())
            list_dir_at(dirfd, ".", [&](const char *entry) {
                twin |= strcmp(entry, name) != 0 && same_folded(entry, name);
                return true;
            });
    } else {
        each_variant(*x, name, [&](size_t slot) {
            const char *candidate = x->at(x->slots[slot]);
            if (strcmp(candidate, name) == 0)
                return true;
            // One that cannot be checked counts: a twin let through could replace the other.
            struct stat ignored;
            if (!open_dir() || present(dirfd, candidate, ignored))
                twin = true;
            else
                drop(*x, slot);
            return !twin;
        });
    }
    if (dirfd >= 0)
        close(dirfd);
    // Without a twin the name may leave; until it has, a twin made beside
    // it is watched for, by a watch that has missed nothing of the directory.
    auto &l = cache.leaving;
    l.armed = !twin && strlen(name) <= NAME_MAX;
    l.watch = l.armed && x && x->complete && x->watch >= 0 ? x->watch : -1;
    l.left = l.lost = l.twin_came_first = false;
    if (l.armed)
        strcpy(l.name, name);
    return twin;
}

leave_outcome index_left(void)
{
    take_reported_names();
    auto &l = cache.leaving;
    leave_outcome outcome = l.armed && l.twin_came_first                  ? TWIN_CAME_FIRST
                            : l.armed && l.watch >= 0 && l.left && !l.lost ? LEFT_ALONE
                                                                         : CANNOT_TELL;
    l.armed = false;
    l.watch = -1;
    return outcome;
}

bool index_twin_stands(int dirfd, const char *name)
{
    bool twin = false;
    bool read = list_dir_at(dirfd, ".", [&](const char *entry) {
        twin |= strcmp(entry, name) != 0 && same_folded(entry, name);
        return !twin;
    });
    return twin || !read;
}

bool index_unverified(const unverified_move &m)
{
    try {
        cache.unverified.push_back(m);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

static std::string folded(const char *name)
{
    std::string f(name);
    for (char &c : f)
        c = fold_ascii(c);
    return f;
}

void index_settle(int dirfd, dev_t dev, ino_t ino, std::vector<unverified_move> &out)
{
    auto &moves = cache.unverified;
    bool any = false;
    for (const auto &m : moves)
        any |= m.dev == dev && m.ino == ino;
    if (!any)
        return;
    // The folded names of the moves out of it, and then every name the
    // directory holds that folds like one of them: one reading.
    std::unordered_map<std::string, std::vector<std::string>> standing;
    for (const auto &m : moves)
        if (m.dev == dev && m.ino == ino)
            standing[folded(m.name.c_str())];
    bool read = list_dir_at(dirfd, ".", [&](const char *entry) {
        auto found = standing.find(folded(entry));
        if (found != standing.end())
            found->second.push_back(entry);
        return true;
    });
    std::vector<unverified_move> rest;
    for (auto &m : moves) {
        if (m.dev != dev || m.ino != ino) {
            rest.push_back(m);
            continue;
        }
        // One that cannot be told (the reading failed) counts as a twin's.
        const auto &names = standing[folded(m.name.c_str())];
        for (const auto &n : names)
            if (n != m.name)
                m.twin = n;
        if (!read && m.twin.empty())
            m.twin = m.name;
        if (!m.twin.empty())
            out.push_back(m);
    }
    moves.swap(rest);
}

bool index_lists_none(dev_t dev, ino_t ino, const char *name)
{
    dir_index *x = find_index(dev, ino);
    bool none = x != nullptr;
    if (x)
        each_variant(*x, name, [&](size_t) { return none = false; });
    return none;
}

void index_added(dev_t dev, ino_t ino, const char *name)
{
    if (dir_index *x = find_index(dev, ino))
        add_name(x, name);  // else read in full when first needed
}

void index_forget_all(void)
{
    while (dir_index *x = cache.indexes) {
        cache.indexes = x->next;
        delete x;
    }
    // The instance and its watches stay for the run: a directory read
    // again is watched again by the same watch, and no teardown is waited
    // for on the run's way (closing an instance with watches waits for the
    // kernel to free them, a grace period: milliseconds, on some kernels
    // tens). The process's end closes it. Events still queued for a
    // forgotten index are names, taken into the next one as any other.
}

static void index_removed(dev_t dev, ino_t ino, const char *name)
{
    dir_index *x = find_index(dev, ino);
    if (!x)
        return;
    each_variant(*x, name, [&](size_t slot) {
        if (strcmp(x->at(x->slots[slot]), name) != 0)
            return true;
        drop(*x, slot);
        return false;
    });
}

void index_moved(const struct stat &from_st, const char *from_name, const struct stat &to_st, const char *to_name)
{
    index_added(to_st.st_dev, to_st.st_ino, to_name);
    index_removed(from_st.st_dev, from_st.st_ino, from_name);
}
