/*
** What a run leaves behind for a later one, and how that run deals with it.
**
** A run keeps everything transient in a private directory of its own inside
** each directory it works in: `.brelk-install-<32 hex digits>`, 128 random
** bits, made 0700, named as the Windows program names its own so that
** either recognises what the other left (platform/private_names.h). Inside:
**
**   owner       fixed text naming the directory's own name: proves it ours
**   N.tmp       a copy being written, renamed to its target when complete
**   aside/NAME  a source set aside for its deletion (move.cpp)
**   asides      one record per aside, written before it: what was copied
**
** The run holds an exclusive flock on the directory from its making to its
** removal. The kernel drops that lock when the process ends however it
** ends, in any PID namespace; no process ID is ever trusted, since IDs are
** reused and every container's first process is 1.
**
** A later run that finds such a directory, can take its lock, and reads the
** right owner text knows its run is gone. It removes the temporary copies
** (never the only copy of anything: a source goes only once its copy is in
** place) and each aside that is still the file that was copied, unchanged,
** or that has another name elsewhere: its copy was on stable storage before
** it was set aside, and its run would have unlinked it. Nothing is ever
** renamed out of a private directory. Any other aside (a version saved in
** the very instant it was set aside) stays where it is, and the search
** yields its name in its directory, where a copy of it fails with
** ERROR_FILE_INVALID: the run names it and does not report success while
** it stands.
**
** A private directory this run cannot read (another user's, made 0700 by
** that user's run, or one made unreadable since) may hold the only copy of
** a file: its run may be dead, and nothing here can tell. Every search of
** its directory then yields it as "<its name>/<the pattern>", a name no
** file can have, and a copy of that name fails with ERROR_ACCESS_DENIED: the
** run names it, with its reason, and does not report success.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>  // renameat2
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/posix/layer.h"

/* ---- This run's private directories ------------------------------------- */

/* This run's private directories (private_dir_entry, cache.privates): one a directory the run works in. */

/* A fresh private directory's name in out; false (errno) without random bits. */
static bool random_name(char *out)
{
    unsigned char bytes[PRIVATE_TOKEN_BYTES];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            return false;
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    private_dir_name(out, bytes);
    return true;
}

static private_dir_entry *find_private(dev_t dev, ino_t ino)
{
    for (auto &p : cache.privates)
        if (p.used && p.dev == dev && p.ino == ino)
            return &p;
    return nullptr;
}

/* Makes, locks and marks a private directory in dir; false (errno) when it cannot. */
static bool make_private(int dir, const struct stat &dir_st, private_dir_entry &p)
{
    for (int attempt = 0;; ++attempt) {
        if (!random_name(p.name))
            return false;
        if (mkdirat(dir, p.name, 0700) == 0)
            break;
        if (errno != EEXIST || attempt == 10)
            return false;
    }
    p.fd = openat(dir, p.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Blocking: a later run may hold the lock for a moment, seeing no owner yet, and leave it be.
    bool ok = p.fd >= 0 && flock(p.fd, LOCK_EX) == 0;
    char text[OWNER_TEXT_SIZE];
    owner_text(p.name, text);
    int owner = ok ? openat(p.fd, owner_file<char>.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    ok = owner >= 0 && write(owner, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    int e = errno;
    if (owner >= 0)
        close(owner);
    if (!ok) {
        if (p.fd >= 0) {
            unlinkat(p.fd, owner_file<char>.text, 0);
            close(p.fd);
        }
        unlinkat(dir, p.name, AT_REMOVEDIR);
        errno = e;
        return false;
    }
    p.parent = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (p.parent < 0) {
        e = errno;
        unlinkat(p.fd, owner_file<char>.text, 0);
        close(p.fd);
        unlinkat(dir, p.name, AT_REMOVEDIR);
        errno = e;
        return false;
    }
    p.used = true;
    p.dev = dir_st.st_dev;
    p.ino = dir_st.st_ino;
    p.aside = -1;
    p.records = -1;
    return true;
}

int private_dir(int dir)
{
    struct stat st;
    if (fstat(dir, &st) != 0)
        return -1;
    if (private_dir_entry *p = find_private(st.st_dev, st.st_ino))
        return p->fd;
    for (auto &p : cache.privates)
        if (!p.used)
            return make_private(dir, st, p) ? p.fd : -1;
    try {
        cache.privates.emplace_back();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return make_private(dir, st, cache.privates.back()) ? cache.privates.back().fd : -1;
}

void temp_name(char *out, size_t size, const char *suffix)
{
    snprintf(out, size, "%u%s", ++cache.temp_sequence, suffix);
}

/* ---- Names that stay: yielded by searches, refused by copies ------------- */

/* The names that stay (kept_name, cache.kept): found once, mentioned by every search of their directory. */

static void keep_name(dev_t dev, ino_t ino, const char *private_dir, const char *name, bool unreadable = false)
{
    if (strlen(name) > NAME_MAX || strlen(private_dir) > PRIVATE_CHARS)
        return;
    try {
        std::string key = std::to_string(dev) + ':' + std::to_string(ino) + '/' + private_dir + '/' + name;
        if (!cache.kept_keys.insert(key).second)
            return;
        kept_name s;
        s.dev = dev;
        s.ino = ino;
        s.unreadable = unreadable;
        strcpy(s.private_dir, private_dir);
        strcpy(s.name, name);
        cache.kept.push_back(s);
        cache.kept_count = static_cast<unsigned>(cache.kept.size());
    } catch (const std::bad_alloc &) {
        // Without memory for it the name still stays where it is; only its mention is lost.
    }
}

bool next_kept_name(int dirfd, dev_t dev, ino_t ino, unsigned *cursor, const char *pattern, char *name, size_t size,
                   DWORD *refusal)
{
    for (; *cursor < cache.kept_count; ++*cursor) {
        const kept_name &s = cache.kept[*cursor];
        if (s.dev != dev || s.ino != ino)
            continue;
        // Named only while it stands: gone, it holds nothing to name.
        char where[PRIVATE_CHARS + 8 + NAME_MAX + 1];
        snprintf(where, sizeof where, s.unreadable ? "%s" : "%s/aside/%s", s.private_dir, s.name);
        struct stat st;
        if (fstatat(dirfd, where, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != EACCES)
            continue;
        int n = s.unreadable ? snprintf(name, size, "%s/%s", s.name, pattern) : snprintf(name, size, "%s", s.name);
        if (n < 0 || static_cast<size_t>(n) >= size)
            continue;
        *refusal = s.unreadable ? ERROR_ACCESS_DENIED : ERROR_FILE_INVALID;
        ++*cursor;
        return true;
    }
    return false;
}


/* ---- Asides ---------------------------------------------------------------- */

/* One record: the copied file's identity, then the name, its length first so any byte may be in it. */
static bool write_record(private_dir_entry &p, const char *name, const identity &id)
{
    if (p.records < 0) {
        p.records = openat(p.fd, "asides", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (p.records < 0)
            return false;
    }
    char line[NAME_MAX + 128];
    int n = snprintf(line, sizeof line, "%ju %jd %jd %ld %zu:%s\n", static_cast<uintmax_t>(id.ino),
                     static_cast<intmax_t>(id.size), static_cast<intmax_t>(id.mtime.tv_sec),
                     static_cast<long>(id.mtime.tv_nsec), strlen(name), name);
    if (n < 0 || n >= static_cast<int>(sizeof line))
        return false;
    return write(p.records, line, static_cast<size_t>(n)) == n;
}

int set_aside(int dir, dev_t dev, ino_t ino, const char *base, const identity &copied)
{
    private_dir_entry *p = find_private(dev, ino);
    if (!p) {
        int d = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0)
            return -1;
        int fd = private_dir(d);
        close(d);
        if (fd < 0)
            return -1;
        for (auto &q : cache.privates)
            if (q.used && q.fd == fd)
                p = &q;
    }
    if (p->aside < 0) {
        if (mkdirat(p->fd, "aside", 0700) != 0 && errno != EEXIST)
            return -1;
        p->aside = openat(p->fd, "aside", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (p->aside < 0)
            return -1;
    }
    if (!write_record(*p, base, copied))
        return -1;
    // Known to refuse it: asked once a file system, since a refusal costs as much as a rename.
    auto &no_exclusive = cache.no_exclusive;
    if (!no_exclusive.known || no_exclusive.dev != p->dev) {
        if (renameat2(dir, base, p->aside, base, RENAME_NOREPLACE) == 0)
            return p->aside;
        if (errno != EINVAL && errno != ENOSYS)
            return -1;
        no_exclusive.known = true;
        no_exclusive.dev = p->dev;
    }
    // A file system without an exclusive rename (FUSE servers without
    // rename2): the target lies in this run's own directory, locked and
    // made for its user alone, where no other process makes a name. It is
    // free unless this run set a file of that name aside before.
    struct stat there;
    if (fstatat(p->aside, base, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT || renameat(dir, base, p->aside, base) != 0)
        return -1;
    return p->aside;
}

void keep_aside(int aside, const char *base)
{
    for (auto &p : cache.privates)
        if (p.used && p.aside == aside)
            keep_name(p.dev, p.ino, p.name, base);
}

/* Removes a private directory that holds nothing but its owner text; either way, lets go of it. */
static void release_private(private_dir_entry &p)
{
    if (p.aside >= 0)
        close(p.aside);
    if (p.records >= 0)
        close(p.records);
    unlinkat(p.fd, "aside", AT_REMOVEDIR);
    bool empty = list_dir_at(p.fd, ".", [&](const char *entry) {
        return !strcmp(entry, owner_file<char>.text) || !strcmp(entry, "asides");
    });
    // The records go only with the asides they describe, for the run that finds them.
    if (empty) {
        unlinkat(p.fd, "asides", 0);
        unlinkat(p.fd, owner_file<char>.text, 0);
        unlinkat(p.parent, p.name, AT_REMOVEDIR);
    }
    close(p.fd);  // the lock goes with it
    close(p.parent);
    p.used = false;
}

/*
** While a search is open (a step of the run, going through a directory;
** cache.searches_open),
** the private directories stay for the next file: a step of hundreds of
** files makes and removes each once, not once a file, which on a slow
** file system (FUSE) costs more than the files' own moves.
*/

static void release_all(void)
{
    for (auto &p : cache.privates)
        if (p.used)
            release_private(p);
}

void release_private_dirs(void)
{
    if (!cache.searches_open)
        release_all();
}

void private_dirs_searching(bool open)
{
    if (open)
        ++cache.searches_open;
    else if (cache.searches_open && !--cache.searches_open)
        release_all();
}

/* ---- Recovery of what dead runs left --------------------------------------- */

namespace {
struct record {
    identity id;
    const char *name;
    size_t length;
};

/* The records of a dead run's private directory, read whole. */
struct records {
    char *text = nullptr;
    record *list = nullptr;
    size_t count = 0;
    ~records()
    {
        delete[] text;
        delete[] list;
    }
};
}  // namespace

static void read_records(int dir, records &r)
{
    int fd = openat(dir, "asides", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
        close(fd);
        return;
    }
    size_t size = static_cast<size_t>(st.st_size);
    r.text = new (std::nothrow) char[size + 1];
    r.list = new (std::nothrow) record[size / 8 + 1];
    size_t got = 0;
    while (r.text && r.list && got < size) {
        ssize_t n = read(fd, r.text + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!r.text || !r.list)
        return;
    r.text[got] = '\0';
    // A record cut short (a crash while writing it) ends the list: its aside, if any, stays.
    for (char *at = r.text; at < r.text + got;) {
        uintmax_t ino;
        intmax_t size_v, sec;
        long nsec;
        size_t length;
        int used = 0;
        if (sscanf(at, "%ju %jd %jd %ld %zu:%n", &ino, &size_v, &sec, &nsec, &length, &used) != 5 || used == 0 ||
            at + used + length >= r.text + got || at[used + length] != '\n')
            break;
        record &rec = r.list[r.count++];
        rec.id = {};
        rec.id.ino = static_cast<ino_t>(ino);
        rec.id.size = static_cast<off_t>(size_v);
        rec.id.mtime.tv_sec = static_cast<time_t>(sec);
        rec.id.mtime.tv_nsec = nsec;
        rec.name = at + used;
        rec.length = length;
        at += used + length + 1;
    }
}

/* Whether an aside may go: it is what its last record says was copied, unchanged, or has another name. */
static bool copied_unchanged(const struct stat &st, const char *name, const records &r)
{
    if (S_ISDIR(st.st_mode))
        return false;
    if (st.st_nlink > 1)
        return true;
    for (size_t i = r.count; i-- > 0;) {
        const record &rec = r.list[i];
        if (rec.length != strlen(name) || memcmp(rec.name, name, rec.length) != 0)
            continue;
        return rec.id.ino == st.st_ino && rec.id.size == st.st_size && rec.id.mtime.tv_sec == st.st_mtim.tv_sec &&
               rec.id.mtime.tv_nsec == st.st_mtim.tv_nsec;
    }
    return false;
}

/* Whether the directory fd holds no entry but perhaps the owner file. */
static bool holds_only_owner(int fd)
{
    return list_dir_at(fd, ".", [](const char *entry) { return !strcmp(entry, owner_file<char>.text); });
}

/* Deals with one private directory of a run that is gone; one still locked is left be. */
static void recover_one(int parent, const struct stat &parent_st, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            keep_name(parent_st.st_dev, parent_st.st_ino, name, name, true);
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);  // its run is alive (or another run is at it right now)
        return;
    }
    char want[OWNER_TEXT_SIZE], got[OWNER_TEXT_SIZE];
    owner_text(name, want);
    int owner = openat(fd, owner_file<char>.text, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (owner < 0 && (errno == EACCES || errno == EPERM)) {
        keep_name(parent_st.st_dev, parent_st.st_ino, name, name, true);
        close(fd);
        return;
    }
    ssize_t n = owner >= 0 ? read(owner, got, sizeof got) : -1;
    if (owner >= 0)
        close(owner);
    if (n != static_cast<ssize_t>(strlen(want)) || memcmp(got, want, strlen(want)) != 0) {
        // Not ours, and never touched; unless its run died making it, and
        // it holds nothing but at most the start of its owner text.
        bool started = n <= 0 || (n < static_cast<ssize_t>(strlen(want)) && memcmp(got, want, static_cast<size_t>(n)) == 0);
        if (started && holds_only_owner(fd)) {
            unlinkat(fd, owner_file<char>.text, 0);
            unlinkat(parent, name, AT_REMOVEDIR);
        }
        close(fd);
        return;
    }

    bool empty = true;
    bool listed = list_dir_at(fd, ".", [&](const char *entry) {
        if (!strcmp(entry, owner_file<char>.text) || !strcmp(entry, "asides") || !strcmp(entry, "aside"))
            return true;
        if (!temp_shape(entry) || unlinkat(fd, entry, 0) != 0)
            empty = false;  // not of our making: left alone
        return true;
    });
    if (!listed) {
        close(fd);
        return;
    }

    int aside = openat(fd, "aside", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (aside < 0 && (errno == EACCES || errno == EPERM)) {
        empty = false;
        keep_name(parent_st.st_dev, parent_st.st_ino, name, name, true);
    }
    if (aside >= 0) {
        records r;
        read_records(fd, r);
        list_dir_at(aside, ".", [&](const char *entry) {
            struct stat st;
            if (fstatat(aside, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && copied_unchanged(st, entry, r) &&
                unlinkat(aside, entry, 0) == 0)
                return true;
            empty = false;
            keep_name(parent_st.st_dev, parent_st.st_ino, name, entry);
            return true;
        });
        close(aside);
        unlinkat(fd, "aside", AT_REMOVEDIR);
    }
    if (empty) {
        unlinkat(fd, "asides", 0);
        unlinkat(fd, owner_file<char>.text, 0);
        unlinkat(parent, name, AT_REMOVEDIR);
    }
    close(fd);
}

/*
** Once a directory: the directories already searched for leftovers
** (cache.recovered) are held open, so that no other directory can take the
** identity of one while it is remembered.
*/
void recover_leftovers(int dir)
{
    struct stat st;
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    for (const auto &s : cache.recovered)
        if (s.fd >= 0 && s.dev == st.st_dev && s.ino == st.st_ino) {
            close(fd);
            return;
        }
    auto &slot = cache.recovered[cache.recovered_next++ % RECOVERED_MAX];
    if (slot.fd >= 0)
        close(slot.fd);
    slot.fd = fd;
    slot.dev = st.st_dev;
    slot.ino = st.st_ino;

    list_dir_at(fd, ".", [&](const char *entry) {
        if (entry[0] != '.' || !private_shape(entry))
            return true;
        const private_dir_entry *this_run = find_private(st.st_dev, st.st_ino);
        if (!this_run || strcmp(this_run->name, entry) != 0)
            recover_one(fd, st, entry);
        return true;
    });
}
