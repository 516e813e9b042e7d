/*
** Deletion: DeleteFileA, finished before it returns.
**
** After a copy (the note in posix_copy.cpp), the source is deleted only if
** it is still the file that was copied, unchanged, and its copy still
** stands at the target; that copy is already on stable storage. The name is
** first renamed into this run's private directory (posix_private.cpp),
** which takes whatever file it names at that instant, and that file is
** unlinked only if it is the one copied. Anything else goes back to its name
** (a newer file saved there meanwhile is never touched), and the deletion
** fails with ERROR_FILE_INVALID.
**
** After a move by renaming, the source's name went with the file: the
** deletion only confirms that nothing new stands there.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <string.h>
#include <unistd.h>

#include "platform/posix/posix_fs.h"

/*
** Whether the file now at a source's name may go: only while its copy
** still stands at the target (a file moved on from there since, say back to
** the top, is no copy any more), and only if it is that very file (a second
** name) or the file copied, unchanged.
*/
static bool may_go(const struct stat &now, const copy_note &note, bool with_ctime)
{
    struct stat placed;
    int dir = current_target_dir();
    if (dir < 0 || fstatat(dir, note.target, &placed, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (placed.st_dev == now.st_dev && placed.st_ino == now.st_ino)
        return true;
    if (placed.st_dev != note.target_id.dev || placed.st_ino != note.target_id.ino)
        return false;
    identity n = identity_of(now);
    const identity &id = note.source_id;
    return with_ctime ? unchanged(n, id)
                      : same_file(n, id) && n.size == id.size && n.mtime.tv_sec == id.mtime.tv_sec &&
                            n.mtime.tv_nsec == id.mtime.tv_nsec;
}

/*
** Unlinks path if it still names the file copied; otherwise leaves it be.
** The name is first renamed aside, which takes whatever file it names at
** that instant.
*/
static DWORD delete_if_unchanged(const char *path, const copy_note &note)
{
    char parent[PATH_MAX];
    strcpy(parent, path);
    const char *dir;
    const char *base = split_path(parent, &dir);
    const parent_dir *pd = parent_of(path);
    if (!pd)
        return from_errno(errno);
    int aside = set_aside(path, dir, pd->st.st_dev, pd->st.st_ino, base, note.source_id);
    if (aside < 0)
        return from_errno(errno);
    // The rename moved the change time; size, modification time and the
    // file itself still tell whether anything was written to it.
    struct stat st;
    bool same = fstatat(aside, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && may_go(st, note, false);
    if (same && unlinkat(aside, base, 0) == 0)
        return 0;
    DWORD error = same ? from_errno(errno) : ERROR_FILE_INVALID;
    // A newer file at the name wins; this one then stays aside, unless it
    // is that very file (another run brought it back meanwhile).
    struct stat back;
    if (renameat2(aside, base, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
        return error;
    if (lstat(path, &back) == 0 && fstatat(aside, base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        back.st_dev == st.st_dev && back.st_ino == st.st_ino && unlinkat(aside, base, 0) == 0)
        return error;
    keep_aside(aside, base);
    return error;
}

/* The deletion of the last copy's source. */
static DWORD delete_copied(const char *p, const copy_note &note)
{
    struct stat st;
    if (lstat(p, &st) != 0)
        return from_errno(errno);  // gone: another run moved it, and the target stays
    if (!may_go(st, note, true))
        return ERROR_FILE_INVALID;
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        return ERROR_ACCESS_DENIED;  // read-only, as on Win32, even to root
    return delete_if_unchanged(p, note);
}

/*
** Beyond Win32's DeleteFileA, right after a CopyFileA of the same file:
** deletes only the file copied, unchanged, while its copy stands; after a
** move by renaming, only confirms that the name stayed free (platform.h).
*/
extern "C" BOOL DeleteFileA(LPCSTR path)
{
    // Read in place (two paths long): taken off by marking it used.
    const copy_note &note = last_copy;
    const auto kind = note.kind;
    last_copy.kind = copy_note::NONE;
    char p[PATH_MAX];
    // Spelled as the copy was asked for, or as it was looked up; without
    // regard to case, as the lookup that found the source (it had no twin).
    if (kind == copy_note::MOVED && spell_posix(path, p) &&
        (same_folded(note.source, p) || same_folded(note.source_spelled, p))) {
        struct stat st;
        if (lstat(note.source, &st) == 0)
            return fail(ERROR_FILE_INVALID);
        return errno == ENOENT ? TRUE : fail_errno();
    }
    if (!to_posix(path, p))
        return FALSE;
    if (kind == copy_note::COPIED && strcmp(note.source, p) == 0) {
        DWORD error = delete_copied(p, note);
        release_private_dirs();  // the aside, if any, is unlinked, back, or kept
        return error ? fail(error) : TRUE;
    }

    struct stat st;
    if (lstat(p, &st) != 0)
        return fail_errno();
    if (S_ISDIR(st.st_mode))
        return fail(ERROR_ACCESS_DENIED);
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        return fail(ERROR_ACCESS_DENIED);
    return unlink(p) == 0 ? TRUE : fail_errno();
}
