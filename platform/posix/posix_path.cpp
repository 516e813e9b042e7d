/*
** Paths and names: the Win32 error code, Win32 paths in POSIX spelling, the
** current directory, new directories, and what identifies a file.
**
** A backslash in a Win32 path is a separator, so a directory whose own name
** holds one cannot be named by any Win32 path: the current directory then
** cannot be read, rather than being read as a different directory.
**
** Win32 file systems find a name without regard to ASCII case, and so does
** every path here: a component that does not exist as spelled is looked up
** among its directory's names case-folded, and an exact match always wins.
** So an existing `include` is entered for `INCLUDE`, and a copy onto
** `INCLUDE\X.H` replaces `include/x.h`. Looking a missing name up must not
** cost a directory scan each time, or a run would turn quadratic: each
** directory gets a small filter of its folded names, built by one scan and
** kept up to date with the names the run itself creates, and only a name
** the filter may hold is searched for.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "platform/posix/posix_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

static thread_local DWORD last_error;

extern "C" DWORD GetLastError(void)
{
    return last_error;
}

extern "C" void SetLastError(DWORD code)
{
    last_error = code;
}

DWORD from_errno(int e)
{
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY:
        return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
        return ERROR_WRITE_FAULT;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

BOOL fail(DWORD code)
{
    last_error = code;
    return FALSE;
}

BOOL fail_errno(void)
{
    return fail(from_errno(errno));
}

/* ---- Names without regard to case ----------------------------------------- */

static char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

static bool same_folded(const char *a, const char *b)
{
    while (*a && fold(*a) == fold(*b))
        ++a, ++b;
    return *a == *b;
}

static uint64_t folded_hash(const char *name, uint64_t seed)
{
    uint64_t h = seed;
    for (; *name; ++name)
        h = (h ^ static_cast<unsigned char>(fold(*name))) * 0x100000001b3ull;
    return h;
}

namespace {
/* A directory's folded names, two bits each: no false "absent", rare false "maybe". */
struct name_filter {
    dev_t dev;
    ino_t ino;
    bool used;
    uint64_t bits[1 << 13];  // 2^19 bits
};
}  // namespace

static name_filter filters[3];  // the package directory, INCLUDE and LIB
static unsigned next_filter;

static void filter_add(name_filter &f, const char *name)
{
    const uint64_t mask = sizeof f.bits * 8 - 1;
    uint64_t a = folded_hash(name, 0xcbf29ce484222325ull) & mask, b = folded_hash(name, 0x84222325cbf29ce4ull) & mask;
    f.bits[a / 64] |= uint64_t(1) << (a % 64);
    f.bits[b / 64] |= uint64_t(1) << (b % 64);
}

static bool filter_may_hold(const name_filter &f, const char *name)
{
    const uint64_t mask = sizeof f.bits * 8 - 1;
    uint64_t a = folded_hash(name, 0xcbf29ce484222325ull) & mask, b = folded_hash(name, 0x84222325cbf29ce4ull) & mask;
    return (f.bits[a / 64] >> (a % 64) & 1) && (f.bits[b / 64] >> (b % 64) & 1);
}

/* Calls each(name) for every entry of the directory dirfd; false if it cannot be read. */
template <typename F>
static bool each_name(int dirfd, F each)
{
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    while (struct dirent *e = readdir(dir))
        each(e->d_name);
    closedir(dir);
    return true;
}

static name_filter *filter_for(int dirfd, const struct stat &dir)
{
    for (name_filter &f : filters)
        if (f.used && f.dev == dir.st_dev && f.ino == dir.st_ino)
            return &f;
    name_filter &f = filters[next_filter++ % (sizeof filters / sizeof filters[0])];
    memset(&f, 0, sizeof f);
    if (!each_name(dirfd, [&](const char *name) { filter_add(f, name); }))
        return nullptr;
    f.used = true;
    f.dev = dir.st_dev;
    f.ino = dir.st_ino;
    return &f;
}

void note_name(dev_t dev, ino_t ino, const char *name)
{
    for (name_filter &f : filters)
        if (f.used && f.dev == dev && f.ino == ino)
            filter_add(f, name);
}

void note_created(const char *path)
{
    char copy[PATH_MAX];
    const char *dir;
    strcpy(copy, path);
    const char *name = split_path(copy, &dir);
    struct stat st;
    if (stat(dir, &st) == 0)
        note_name(st.st_dev, st.st_ino, name);
}

/* The existing entry of dirfd that matches name without regard to case, written over name. */
static void find_variant(int dirfd, char *name)
{
    struct stat dir;
    if (fstat(dirfd, &dir) != 0)
        return;
    name_filter *f = filter_for(dirfd, dir);
    if (f && !filter_may_hold(*f, name))
        return;
    // The first in byte order, so that the choice among several never depends on the listing's order.
    char best[NAME_MAX + 1] = "";
    each_name(dirfd, [&](const char *entry) {
        if (same_folded(entry, name) && (!*best || strcmp(entry, best) < 0))
            strcpy(best, entry);
    });
    if (*best)
        memcpy(name, best, strlen(best));  // folding keeps the length
}

/* The last directory a path was resolved in, kept open, as its caller spelled it. */
static struct {
    char spelled[PATH_MAX];
    char actual[PATH_MAX];
    int fd = -1;
} last_dir;

void forget_resolved(void)
{
    if (last_dir.fd >= 0)
        close(last_dir.fd);
    last_dir.fd = -1;
}

/*
** Rewrites each component of path that does not exist as spelled to the
** existing name it matches without regard to case, if any; top says the
** whole path is being resolved rather than one of its directories.
*/
static void resolve(char *path, bool top)
{
    struct stat st;
    if (!top && lstat(path, &st) == 0)
        return;
    char *slash = strrchr(path, '/');
    char *last = slash ? slash + 1 : path;
    if (!*last || strcmp(last, ".") == 0 || strcmp(last, "..") == 0)
        return;
    int dirfd = AT_FDCWD;
    if (slash && slash != path) {
        *slash = '\0';
        if (last_dir.fd >= 0 && strcmp(last_dir.spelled, path) == 0) {
            memcpy(path, last_dir.actual, strlen(last_dir.actual));
            dirfd = last_dir.fd;
        } else if (top) {
            char spelled[PATH_MAX];
            strcpy(spelled, path);
            resolve(path, false);
            int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                forget_resolved();
                last_dir.fd = dirfd = fd;
                strcpy(last_dir.spelled, spelled);
                strcpy(last_dir.actual, path);
            }
        } else {
            resolve(path, false);
        }
        *slash = '/';
    }
    if (dirfd == AT_FDCWD && slash && slash != path) {
        // A directory that is not there holds no variant either.
        *slash = '\0';
        bool there = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
        int fd = there ? open(path, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        *slash = '/';
        if (fd < 0)
            return;
        if (fstatat(fd, last, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            find_variant(fd, last);
        close(fd);
        return;
    }
    if (slash == path)
        dirfd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fstatat(dirfd, last, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (dirfd == AT_FDCWD) {
            int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                find_variant(fd, last);
                close(fd);
            }
        } else {
            find_variant(dirfd, last);
        }
    }
    if (slash == path && dirfd >= 0)
        close(dirfd);
}

bool to_posix(LPCSTR path, char out[PATH_MAX])
{
    if (!path || !*path) {
        last_error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    size_t n = 0;
    for (; path[n]; ++n) {
        if (n == PATH_MAX - 1) {
            last_error = ERROR_FILENAME_EXCED_RANGE;
            return false;
        }
        out[n] = path[n] == '\\' ? '/' : path[n];
    }
    out[n] = '\0';
    resolve(out, true);
    return true;
}

const char *split_path(char *path, const char **dir)
{
    char *slash = strrchr(path, '/');
    if (!slash) {
        *dir = ".";
        return path;
    }
    if (slash == path) {
        *dir = "/";
        return path + 1;
    }
    *slash = '\0';
    *dir = path;
    return slash + 1;
}

identity identity_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_file(const identity &a, const identity &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

static bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool unchanged(const identity &a, const identity &b)
{
    return same_file(a, b) && a.size == b.size && same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

/*
** Predicts what unlink would say, so that a deletion held back for
** durability can still give its caller the true answer. Read-only files are
** refused as on Windows, even to root; the rest is the kernel's own rules.
*/
bool may_delete(const char *path, const struct stat &st)
{
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        return false;
    struct statx x;
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &x) == 0 &&
        (x.stx_attributes & x.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)))
        return false;
    const parent_dir *dir = parent_of(path);
    if (!dir || !dir->writable)
        return false;
    uid_t me = geteuid();
    return !(dir->st.st_mode & S_ISVTX) || me == 0 || me == st.st_uid || me == dir->st.st_uid;
}

/* One lookup per directory, not per file: every source of a run lies in one. */
static parent_dir parent_cache;

const parent_dir *parent_of(const char *path)
{
    char parent[PATH_MAX];
    const char *name;
    strcpy(parent, path);
    split_path(parent, &name);
    if (parent_cache.valid && strcmp(parent_cache.path, name) == 0)
        return &parent_cache;
    parent_cache.valid = stat(name, &parent_cache.st) == 0;
    if (!parent_cache.valid)
        return nullptr;
    strcpy(parent_cache.path, name);
    parent_cache.writable = faccessat(AT_FDCWD, name, W_OK | X_OK, AT_EACCESS) == 0;
    return &parent_cache;
}

void forget_parents(void)
{
    parent_cache.valid = false;
    forget_resolved();
}

/* The directory GetCurrentDirectoryA read last, by path and identity. */
static struct {
    char path[PATH_MAX];
    dev_t dev;
    ino_t ino;
} read_dir;

extern "C" DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer)
{
    settle_all();
    read_dir.path[0] = '\0';  // a read that returns no path vouches for none
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        last_error = from_errno(errno);
        return 0;
    }
    if (strchr(cwd, '\\')) {
        last_error = ERROR_INVALID_NAME;
        return 0;
    }
    size_t length = strlen(cwd);
    if (length + 1 > size)
        return static_cast<DWORD>(length + 1);
    struct stat st;
    if (stat(".", &st) != 0) {
        last_error = from_errno(errno);
        return 0;
    }
    memcpy(read_dir.path, cwd, length + 1);
    read_dir.dev = st.st_dev;
    read_dir.ino = st.st_ino;
    memcpy(buffer, cwd, length + 1);
    return static_cast<DWORD>(length);
}

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

/*
** The path that GetCurrentDirectoryA read last names the directory that was
** read, or nothing: a directory put at that path since (the one read renamed
** away, or removed) is refused, and the current directory stays.
*/
extern "C" BOOL SetCurrentDirectoryA(LPCSTR path)
{
    settle_all();
    char p[PATH_MAX];
    if (!to_posix(path, p))
        return FALSE;
    if (!read_dir.path[0] || strcmp(path, read_dir.path) != 0) {
        forget_parents();
        if (chdir(p) != 0)
            return fail_errno();
        recover_leftovers(AT_FDCWD);  // a directory the run works in
        return TRUE;
    }
    // Checked and entered through one descriptor, so the check holds for what is entered.
    int fd = open(p, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail_errno();
    struct stat st, here;
    BOOL entered = TRUE;
    if (fstat(fd, &st) != 0)
        entered = fail_errno();
    else if (st.st_dev != read_dir.dev || st.st_ino != read_dir.ino)
        entered = fail(ERROR_PATH_NOT_FOUND);
    else if (stat(".", &here) == 0 && here.st_dev == st.st_dev && here.st_ino == st.st_ino)
        entered = TRUE;  // there already: what was looked up in it still holds
    else {
        forget_parents();
        if (fchdir(fd) != 0)
            entered = fail_errno();
        else
            recover_leftovers(AT_FDCWD);
    }
    close(fd);
    return entered;
}

extern "C" BOOL CreateDirectoryA(LPCSTR path, void *)
{
    settle_all();
    char p[PATH_MAX];
    if (!to_posix(path, p))
        return FALSE;
    forget_parents();
    if (mkdir(p, 0777) != 0)
        return fail_errno();
    note_created(p);
    return TRUE;
}
