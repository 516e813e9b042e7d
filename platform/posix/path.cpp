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
** cost a directory scan each time, or a run would turn quadratic: the name
** index (index.cpp) reads each directory once and answers from then on.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "platform/posix/layer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

/*
** The Win32 code of each errno that has one of the same meaning. Any other
** errno keeps its own number, above ERROR_POSIX_ERRNO_BASE, so that the
** closing message shows it as "error N" rather than as something it is not.
*/
static const struct {
    int e;
    DWORD code;
} errno_codes[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},  // as Win32 refuses writing to read-only media
    {EISDIR, ERROR_ACCESS_DENIED},  // as Win32 refuses a directory where a file is wanted
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EIO, ERROR_WRITE_FAULT},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {E_LINK_REFUSED, ERROR_SYMLINK_CLASS_DISABLED},
};

DWORD from_errno(int e)
{
    for (const auto &m : errno_codes)
        if (m.e == e)
            return m.code;
    return ERROR_POSIX_ERRNO_BASE + static_cast<DWORD>(e);
}

DWORD dir_error(int e)
{
    if (e == E_LINK_REFUSED)
        return ERROR_SYMLINK_NOT_SUPPORTED;
    return e == ENOENT ? ERROR_PATH_NOT_FOUND : from_errno(e);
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

/* ---- The copies' target directory --------------------------------------- */

/*
** Held open while copies go there, so that a run looks each target
** directory up once, not once a file; forgotten when the current directory
** is set, since a relative name may then mean another one.
*/
static char target_dir_name[PATH_MAX];
static char target_dir_spelled[PATH_MAX];  // as the caller spelled it, before names were looked up
static int target_dir = -1;
static struct stat target_dir_st;

int target_dir_for(const char *path, struct stat &st)
{
    if (target_dir < 0 || (strcmp(path, target_dir_name) != 0 && strcmp(path, target_dir_spelled) != 0))
        return -1;
    st = target_dir_st;
    return target_dir;
}

int current_target_dir(void)
{
    return target_dir;
}

void forget_target_dir(void)
{
    if (target_dir >= 0)
        close(target_dir);
    target_dir = -1;
    target_dir_name[0] = '\0';
    target_dir_spelled[0] = '\0';
}

int open_target_dir(const char *name, const char *spelled, struct stat &st)
{
    if (target_dir >= 0 && strcmp(name, target_dir_name) == 0) {
        snprintf(target_dir_spelled, sizeof target_dir_spelled, "%s", spelled);
        st = target_dir_st;
        return target_dir;
    }
    forget_target_dir();
    // Reached through links only as far as their owners could go: what is
    // judged is what stays open and takes the copies.
    target_dir = open_followed(AT_FDCWD, name, true, target_dir_st);
    if (target_dir >= 0) {
        strcpy(target_dir_name, name);
        snprintf(target_dir_spelled, sizeof target_dir_spelled, "%s", spelled);
        st = target_dir_st;
        recover_leftovers(target_dir);
    }
    return target_dir;
}

/* ---- Names without regard to case ----------------------------------------- */

/*
** Rewrites the components of path that do not exist as spelled to the
** existing names they match without regard to case, if any (index.cpp
** finds them); an exact name always wins. True when the whole path then
** names an entry, whose lstat goes to st; false with errno otherwise.
*/
static bool resolve(char *path, struct stat &st, bool copy_target = false)
{
    // A copy's target in its open directory, whose index lists no name like
    // it: taken as missing without asking. A file another process puts at
    // that very name meanwhile is met by the placement, as one appearing
    // between a lookup and the rename always was: a move refuses to replace
    // it unchecked, a copy replaces it only with data on stable storage.
    char *slash = strrchr(path, '/');
    if (copy_target && slash && slash != path) {
        struct stat dir_st;
        *slash = '\0';
        bool none = target_dir_for(path, dir_st) >= 0 && index_lists_none(dir_st.st_dev, dir_st.st_ino, slash + 1);
        *slash = '/';
        if (none) {
            // The directory may have been matched as the caller spelled it
            // ("INCLUDE" for an existing "include"): the path must name it
            // as it exists, or the copy would open a directory not there.
            size_t dir_len = strlen(target_dir_name);
            size_t base_len = strlen(slash + 1);
            if (dir_len + 1 + base_len >= PATH_MAX) {
                errno = ENAMETOOLONG;
                return false;
            }
            memmove(path + dir_len + 1, slash + 1, base_len + 1);
            memcpy(path, target_dir_name, dir_len);
            path[dir_len] = '/';
            errno = ENOENT;
            return false;
        }
    }
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    char *last = slash ? slash + 1 : path;
    if (!*last || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
        errno = ENOENT;
        return false;
    }
    // The directory the name lies in: the copies' open target directory,
    // which most lookups ask about, or opened here.
    int dirfd = -1;
    struct stat dir_st;
    bool opened = false;
    if (slash && slash != path) {
        *slash = '\0';
        dirfd = target_dir_for(path, dir_st);
        struct stat ignored;
        // A directory that is not there holds no variant either.
        if (dirfd < 0 && resolve(path, ignored)) {
            dirfd = target_dir_for(path, dir_st);
            if (dirfd < 0) {
                // A directory a link may not lead to holds no variant the run may use.
                dirfd = open_followed(AT_FDCWD, path, true, dir_st);
                opened = dirfd >= 0;
            }
        }
        *slash = '/';
    } else {
        dirfd = open(slash ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        opened = dirfd >= 0;
    }
    bool found = false;
    if (dirfd >= 0 && (!opened || fstat(dirfd, &dir_st) == 0))
        found = index_find_variant(dirfd, dir_st, last, st);
    if (opened)
        close(dirfd);
    if (!found)
        errno = ENOENT;
    return found;
}

void note_name(dev_t dev, ino_t ino, const char *name)
{
    index_added(dev, ino, name);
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

/*
** The name a search yielded last for a file that stays elsewhere (an aside
** in a private directory, or a private directory this run cannot read):
** that name leads to no file a copy may take, whatever stands at it now.
*/
static char offered[PATH_MAX];  // the stranded name the search yielded last, if any
static DWORD offered_refusal;

void offer_stranded(const char *name, DWORD refusal)
{
    snprintf(offered, sizeof offered, "%s", name ? name : "");
    offered_refusal = refusal;
}

DWORD refusal_of_offered(const char *win32_path)
{
    if (!offered[0])
        return 0;
    const char *base = strrchr(win32_path, '\\');
    base = base ? base + 1 : win32_path;
    return strcmp(base, offered) == 0 ? offered_refusal : 0;
}

/* A Win32 path in POSIX spelling, nothing looked up. */
bool spell_posix(LPCSTR path, char out[PATH_MAX])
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
    return true;
}

bool to_posix_stat(LPCSTR path, char out[PATH_MAX], struct stat &st, int &missing, bool copy_target)
{
    if (!spell_posix(path, out))
        return false;
    missing = resolve(out, st, copy_target) ? 0 : errno;
    return true;
}

bool to_posix(LPCSTR path, char out[PATH_MAX])
{
    struct stat st;
    int missing;
    return to_posix_stat(path, out, st, missing);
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
    index_forget_all();
}

/* The directory GetCurrentDirectoryA read last, by path and identity. */
static struct {
    char path[PATH_MAX];
    dev_t dev;
    ino_t ino;
} read_dir;

extern "C" DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer)
{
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
    forget_target_dir();  // a relative target may now name another directory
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
    char p[PATH_MAX];
    if (!to_posix(path, p))
        return FALSE;
    forget_parents();
    const char *base;
    int dir = open_parent(p, &base);
    if (dir == -1)
        return fail(dir_error(errno));
    bool made = mkdirat(dir, base, 0777) == 0;
    int e = errno;
    close_parent(dir);
    if (!made)
        return fail(from_errno(e));
    note_created(p);
    return TRUE;
}
