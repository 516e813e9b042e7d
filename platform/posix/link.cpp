/*
** Symbolic links of other users: where a link may lead the run.
**
** The run follows a link on its way to a directory it works in or a file it
** reads only when the link is its own user's (the effective uid), or when
** the link's owner could reach what the link leads to and write it (a
** directory) or read it (a file) with the permissions of that user and its
** groups. So a run by root in a package another user prepared goes nowhere
** that user could not go. Every link on the way counts, each judged for
** what follows it.
**
** A path is walked one name at a time from a directory held open (openat
** with O_NOFOLLOW, readlinkat on the link itself), and what is judged is
** what is opened and then used: nothing can be swapped between check and use.
**
** The judgement errs towards refusal: the owner bits for the file's owner;
** for anyone else the group bits where the group database lists the user in
** the file's group, else the group and the other bits both (a process may
** hold a group the database does not show); an access ACL, whose named
** entries the mode bits do not tell, refuses anyone but the owner, as a
** file whose ACL cannot be read does; and a sticky directory counts as
** writable to its owner only, since another's files in it could not be
** replaced by the user. root, as the owner of a link, may go anywhere.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/posix/layer.h"

namespace {
enum { JUDGES_MAX = 4, GROUPS_MAX = 256, STEPS_MAX = 40 };
enum { MAY_SEARCH = 1, MAY_WRITE = 2, MAY_READ = 4 };

/* The owner of a link met on the way, who must be able to go where it leads. */
struct judge {
    uid_t uid;
    int groups_count;  // -1: its groups are not known
    gid_t groups[GROUPS_MAX];
};

/* A walk along a path: the directory reached, held open, and what is left to walk. */
struct walk {
    judge judges[JUDGES_MAX];
    int judges_count;
    int dir;
    char path[PATH_MAX];  // what is left, from at on
    size_t at;
    int steps;  // links followed and names looked at again, bounded as the kernel bounds links
};
}  // namespace

/* Whether fd's file has an access ACL, or one that cannot be read. */
static bool has_acl(int fd)
{
    if (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0)
        return true;
    return errno != ENODATA && errno != ENOTSUP;
}

/* Whether j may do all of want (MAY_*) to the file open as fd, st its fstat. */
static bool may(const judge &j, int fd, const struct stat &st, unsigned want)
{
    if (j.uid == 0)
        return true;
    unsigned mode = st.st_mode;
    if (j.uid == st.st_uid)
        return ((mode >> 6) & want) == want;
    if (has_acl(fd))
        return false;
    if ((want & MAY_WRITE) && S_ISDIR(mode) && (mode & S_ISVTX))
        return false;
    bool member = false;
    for (int i = 0; i < j.groups_count; ++i)
        member |= j.groups[i] == st.st_gid;
    unsigned granted = member ? (mode >> 3) & 7 : (mode >> 3) & mode & 7;
    return (granted & want) == want;
}

static bool all_may(const walk &w, int fd, const struct stat &st, unsigned want)
{
    for (int i = 0; i < w.judges_count; ++i)
        if (!may(w.judges[i], fd, st, want))
            return false;
    return true;
}

/* Makes the owner of a link a judge of the rest of the walk; false when there are too many to judge. */
static bool add_judge(walk &w, uid_t uid)
{
    if (uid == geteuid())
        return true;
    for (int i = 0; i < w.judges_count; ++i)
        if (w.judges[i].uid == uid)
            return true;
    if (w.judges_count == JUDGES_MAX)
        return false;
    judge &j = w.judges[w.judges_count++];
    j.uid = uid;
    j.groups_count = -1;
    char buffer[1 << 14];
    struct passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) {
        int n = GROUPS_MAX;
        if (getgrouplist(found->pw_name, found->pw_gid, j.groups, &n) >= 0)
            j.groups_count = n;
    }
    return true;
}

/*
** Opens a directory named by name in at, not following a link: readable
** where the run may read it, else as a path only, which serves lookups.
*/
static int enter(int at, const char *name)
{
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

static void move_to(walk &w, int dir)
{
    if (w.dir >= 0)
        close(w.dir);
    w.dir = dir;
}

/*
** Takes the next name off the path into name; false when none is left.
** at_end tells whether it is the path's last name.
*/
static bool next_name(walk &w, char *name, bool &at_end)
{
    while (w.path[w.at] == '/')
        ++w.at;
    if (!w.path[w.at])
        return false;
    size_t end = w.at;
    while (w.path[end] && w.path[end] != '/')
        ++end;
    size_t n = end - w.at;
    if (n > NAME_MAX)
        n = NAME_MAX;  // no such name: the lookup fails
    memcpy(name, w.path + w.at, n);
    name[n] = '\0';
    w.at = end;
    while (w.path[end] == '/')
        ++end;
    at_end = !w.path[end];
    return true;
}

/* Goes on from the link open as fd (st its fstat) along its text and then the rest of the path. */
static bool follow(walk &w, int fd, const struct stat &st)
{
    if (++w.steps > STEPS_MAX) {
        errno = ELOOP;
        return false;
    }
    if (!add_judge(w, st.st_uid)) {
        errno = E_LINK_REFUSED;
        return false;
    }
    char text[PATH_MAX];
    ssize_t n = readlinkat(fd, "", text, sizeof text);
    if (n < 0)
        return false;
    size_t rest = strlen(w.path + w.at);
    if (n == 0 || static_cast<size_t>(n) + 1 + rest >= sizeof w.path) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    memmove(w.path + n + 1, w.path + w.at, rest + 1);
    memcpy(w.path, text, static_cast<size_t>(n));
    w.path[n] = '/';
    w.at = 0;
    if (text[0] == '/') {
        int root = enter(AT_FDCWD, "/");
        if (root < 0)
            return false;
        move_to(w, root);
    }
    return true;
}

/*
** The end of the walk, name in w.dir, seen as seen (its fstat, opened as a
** path only): opened as wanted, and judged as opened. -1 with errno; EAGAIN
** when another file took the name meanwhile, to be looked at again.
*/
static int finish(walk &w, const char *name, const struct stat &seen, bool want_dir, struct stat &st)
{
    st = seen;
    if (want_dir && !S_ISDIR(seen.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (!want_dir && !S_ISREG(seen.st_mode)) {
        // Not read; told what it is only where its reader could see it.
        errno = w.judges_count ? E_LINK_REFUSED : EINVAL;
        return -1;
    }
    int flags = want_dir ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
    int fd = openat(w.dir, name, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    if (!all_may(w, fd, st, want_dir ? MAY_WRITE | MAY_SEARCH : MAY_READ)) {
        close(fd);
        errno = E_LINK_REFUSED;
        return -1;
    }
    return fd;
}

/* One name of the walk: entered, followed or, the last, opened; 1 to go on, else the end's descriptor or -1. */
static int step(walk &w, bool want_dir, struct stat &st, bool &done)
{
    done = true;
    char name[NAME_MAX + 1];
    bool at_end;
    size_t before = w.at;
    struct stat dir_st;
    if (!next_name(w, name, at_end)) {
        // The path ends in the directory reached ("." or "/"): that is the end.
        at_end = true;
        strcpy(name, ".");
    } else if (w.judges_count && (fstat(w.dir, &dir_st) != 0 || !all_may(w, w.dir, dir_st, MAY_SEARCH))) {
        errno = E_LINK_REFUSED;
        return -1;
    }
    int fd = openat(w.dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat seen;
    if (fd < 0 || fstat(fd, &seen) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    done = false;
    bool ok = true;
    if (S_ISLNK(seen.st_mode)) {
        ok = follow(w, fd, seen);
    } else if (!at_end) {
        int next = S_ISDIR(seen.st_mode) ? enter(w.dir, name) : (errno = ENOTDIR, -1);
        ok = next >= 0;
        if (ok)
            move_to(w, next);
    } else {
        int end = finish(w, name, seen, want_dir, st);
        done = end >= 0 || errno != EAGAIN || ++w.steps > STEPS_MAX;
        w.at = before;  // looked at again when another file took the name
        close(fd);
        return end;
    }
    close(fd);
    done = !ok;
    return ok ? 1 : -1;
}

int open_followed(int at, const char *path, bool want_dir, struct stat &st)
{
    walk w;
    if (strlen(path) >= sizeof w.path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    w.judges_count = 0;
    w.steps = 0;
    w.at = 0;
    strcpy(w.path, path);
    w.dir = -1;
    int start = enter(path[0] == '/' ? AT_FDCWD : at, path[0] == '/' ? "/" : ".");
    if (start < 0)
        return -1;
    move_to(w, start);
    int fd = -1;
    for (bool done = false; !done;)
        fd = step(w, want_dir, st, done);
    int e = errno;
    move_to(w, -1);
    errno = e;
    return fd;
}

int open_parent(const char *path, const char **base)
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        *base = path;
        return AT_FDCWD;
    }
    *base = slash + 1;
    char dir[PATH_MAX];
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(dir, path, n);
    dir[n] = '\0';
    struct stat st;
    return open_followed(AT_FDCWD, dir, true, st);
}
