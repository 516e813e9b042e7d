/*
** Paths and names: the Win32 error code, Win32 paths in POSIX spelling, the
** current directory, new directories, and what identifies a file.
**
** A backslash in a Win32 path is a separator, so a directory whose own name
** holds one cannot be named by any Win32 path: the current directory then
** cannot be read, rather than being read as a different directory.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "platform/posix/posix_fs.h"

#include <errno.h>
#include <fcntl.h>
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
    char parent[PATH_MAX];
    const char *parent_name;
    strcpy(parent, path);
    split_path(parent, &parent_name);
    struct stat dir;
    if (stat(parent_name, &dir) != 0 || faccessat(AT_FDCWD, parent_name, W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    uid_t me = geteuid();
    return !(dir.st_mode & S_ISVTX) || me == 0 || me == st.st_uid || me == dir.st_uid;
}

extern "C" DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer)
{
    settle_all();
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
    memcpy(buffer, cwd, length + 1);
    return static_cast<DWORD>(length);
}

extern "C" BOOL SetCurrentDirectoryA(LPCSTR path)
{
    settle_all();
    char p[PATH_MAX];
    if (!to_posix(path, p))
        return FALSE;
    return chdir(p) == 0 ? TRUE : fail_errno();
}

extern "C" BOOL CreateDirectoryA(LPCSTR path, void *)
{
    settle_all();
    char p[PATH_MAX];
    if (!to_posix(path, p))
        return FALSE;
    return mkdir(p, 0777) == 0 ? TRUE : fail_errno();
}
