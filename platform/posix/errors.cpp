/*
** Errors: the thread's last error (GetLastError, SetLastError), fail() for
** a call that refuses, and the mapping of each errno to the Win32 code of
** the same meaning.
*/
#include "platform/posix/layer.h"

#include <errno.h>

thread_local DWORD last_error;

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
