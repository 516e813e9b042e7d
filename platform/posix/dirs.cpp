/*
** Directories: GetCurrentDirectoryA and SetCurrentDirectoryA, which re-enter
** only the very directory that was read (the hand-off dir_read), and
** CreateDirectoryA. Entering a directory forgets what was looked up
** relative to the one before (path.cpp) and deals with what dead runs left
** in the new one (private.cpp).
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "platform/posix/layer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

extern "C" DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer)
{
    handoff.dir_read.path[0] = '\0';  // a read that returns no path vouches for none
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        fail_errno();
        return 0;
    }
    if (strchr(cwd, '\\')) {
        fail(ERROR_INVALID_NAME);
        return 0;
    }
    size_t length = strlen(cwd);
    if (length + 1 > size)
        return static_cast<DWORD>(length + 1);
    struct stat st;
    if (stat(".", &st) != 0) {
        fail_errno();
        return 0;
    }
    memcpy(handoff.dir_read.path, cwd, length + 1);
    handoff.dir_read.dev = st.st_dev;
    handoff.dir_read.ino = st.st_ino;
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
    if (!handoff.dir_read.path[0] || strcmp(path, handoff.dir_read.path) != 0) {
        forget_lookups();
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
    else if (st.st_dev != handoff.dir_read.dev || st.st_ino != handoff.dir_read.ino)
        entered = fail(ERROR_PATH_NOT_FOUND);
    else if (stat(".", &here) == 0 && here.st_dev == st.st_dev && here.st_ino == st.st_ino)
        entered = TRUE;  // there already: what was looked up in it still holds
    else {
        forget_lookups();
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
    forget_lookups();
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
