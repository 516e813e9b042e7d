/*
** Copy and placement: CopyFileA and MoveFileA.
**
** A copy never shows a half-written target: its data goes to a temporary
** file in this run's private directory beside the target (posix_private.cpp,
** so two runs never share one) and is renamed over the target only when
** complete. A file that stood at the target is replaced only by data
** already on stable storage.
**
** The installer copies a file and then deletes its source. Where the
** source will really be deletable and lies on the target's file system,
** the copy gives the target the source's own data, as a second name (a
** hard link): nothing is read or written, owner, mode and times are kept,
** and no space is needed. If the deletion does not follow, the target is
** made a file of its own (settle_placement), so two names never stay one
** file. Real copies keep the source's holes, and what posix_meta.cpp keeps.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>  // renameat, renameat2
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/posix/posix_fs.h"

placement last_placement;

static char target_dir_name[PATH_MAX];
static int target_dir = -1;
static struct stat target_dir_st;

int current_target_dir(void)
{
    return target_dir;
}

void close_target_dir(void)
{
    settle_placement();
    complete_held();
    if (target_dir >= 0)
        close(target_dir);
    target_dir = -1;
    target_dir_name[0] = '\0';
    release_private_dirs();
}

int open_target_dir(const char *name)
{
    if (target_dir >= 0 && strcmp(name, target_dir_name) == 0)
        return target_dir;
    close_target_dir();
    target_dir = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target_dir >= 0 && fstat(target_dir, &target_dir_st) != 0) {
        close(target_dir);
        target_dir = -1;
    }
    if (target_dir >= 0) {
        strcpy(target_dir_name, name);
        recover_leftovers(target_dir);
    }
    return target_dir;
}

void settle_all(void)
{
    close_target_dir();
}

/* ---- Data ---------------------------------------------------------------- */

static bool copy_range(int in, int out, off_t from, off_t to)
{
    off_t in_at = from, out_at = from;
    bool kernel = true;
    while (in_at < to) {
        size_t want = static_cast<size_t>(to - in_at);
        ssize_t n = -1;
        if (kernel) {
            n = copy_file_range(in, &in_at, out, &out_at, want, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                kernel = false;
                continue;
            }
        } else {
            static char buffer[1 << 17];
            n = pread(in, buffer, want < sizeof buffer ? want : sizeof buffer, in_at);
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t put = pwrite(out, buffer + done, static_cast<size_t>(n - done), out_at + done);
                if (put < 0 && errno != EINTR)
                    return false;
                done += put > 0 ? put : 0;
            }
            if (n > 0) {
                in_at += n;
                out_at += n;
            }
        }
        if (n < 0 && errno != EINTR)
            return false;
        if (n == 0)
            break;  // the source shrank; the deletion's check sees it changed
    }
    return true;
}

/*
** Copies size bytes, sharing the file system's blocks where it can clone
** them and skipping holes everywhere else, so a sparse file stays sparse.
*/
static bool copy_data(int in, int out, off_t size)
{
    if (ioctl(out, FICLONE, in) == 0)
        return true;
    for (off_t at = 0; at < size;) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole is left
            data = at;  // no hole support: copy everything
        }
        if (data >= size)
            break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = size;
        if (!copy_range(in, out, data, hole))
            return false;
        at = hole;
    }
    return ftruncate(out, size) == 0;
}

/* Creates a temporary file in the private directory priv; its name goes to name. */
static int create_temp(int priv, char *name, size_t size)
{
    if (priv < 0)
        return -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        private_name(name, size, ".tmp");
        int fd = openat(priv, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

/* Renames temp (in priv) over base; replaces only what was expected, flushing first otherwise. */
static int put_in_place(int priv, const char *temp, int dir, const char *base, int out_fd, bool replacing)
{
    if (!replacing) {
        if (renameat2(priv, temp, dir, base, RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EEXIST && errno != EINVAL && errno != ENOSYS)
            return -1;
        // Something appeared there meanwhile: replace it like any other.
#ifndef BRELK_NO_FLUSH
        if (out_fd >= 0 && fdatasync(out_fd) != 0)
            return -1;
#else
        (void)out_fd;
#endif
    }
    return renameat(priv, temp, dir, base);
}

/* A real copy of the open file in (described by st) to base in dir. */
static DWORD write_copy(int in, const struct stat &st, int dir, const char *base, bool replacing)
{
    char temp[NAME_MAX + 1];
    int priv = private_dir(dir);
    int out = create_temp(priv, temp, sizeof temp);
    if (out < 0)
        return from_errno(errno);
    bool ok = copy_data(in, out, st.st_size) && keep_metadata(in, st, out);
#ifndef BRELK_NO_FLUSH
    ok = ok && (!replacing || fdatasync(out) == 0);
#endif
    DWORD error = ok ? 0 : from_errno(errno);
    if (ok && put_in_place(priv, temp, dir, base, out, replacing) != 0) {
        ok = false;
        error = from_errno(errno);
    }
    if (close(out) != 0 && ok)
        error = from_errno(errno);  // the name is in place; the data may not be
    if (!ok)
        unlinkat(priv, temp, 0);
    return error;
}

/*
** Gives base in dir the data of the source as a second name. False (and
** errno) when the file system or the kernel's link rules refuse it.
*/
static bool link_in_place(const char *source, int dir, const char *base, bool replacing)
{
    if (!replacing) {
        if (linkat(AT_FDCWD, source, dir, base, 0) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
#ifndef BRELK_NO_FLUSH
    // The file replaced must give way only to data on stable storage.
    int fd = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = fdatasync(fd) == 0;
    close(fd);
    if (!synced)
        return false;
#endif
    char temp[NAME_MAX + 1];
    int priv = private_dir(dir);
    if (priv < 0)
        return false;
    for (int attempt = 0;; ++attempt) {
        private_name(temp, sizeof temp, ".tmp");
        if (linkat(AT_FDCWD, source, priv, temp, 0) == 0)
            break;
        if (errno != EEXIST || attempt == 100)
            return false;
    }
    if (renameat(priv, temp, dir, base) == 0) {
        unlinkat(priv, temp, 0);  // still there only if base already was this file
        return true;
    }
    int e = errno;
    unlinkat(priv, temp, 0);
    errno = e;
    return false;
}

/* Makes the last placement's target a file of its own when it is a second name of its source. */
void settle_placement(void)
{
    placement &p = last_placement;
    if (!p.pending)
        return;
    p.pending = false;
    struct stat st;
    if (!p.linked || fstatat(p.target_dir, p.target, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_ino != p.source_id.ino || st.st_dev != p.source_id.dev || st.st_nlink < 2)
        return;
    int in = openat(p.target_dir, p.target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in >= 0 && write_copy(in, st, p.target_dir, p.target, true) == 0) {
        close(in);
        return;
    }
    if (in >= 0)
        close(in);
    // No independent copy could be made: the source's own name keeps the data.
    unlinkat(p.target_dir, p.target, 0);
}

/* ---- The operations ------------------------------------------------------ */

/* Why a source cannot be found: gone, or a name that stands but leads to no file. */
static DWORD missing(const char *source, int e)
{
    struct stat st;
    if (e != ENOENT && e != ELOOP && e != ENOTDIR)
        return from_errno(e);
    if (lstat(source, &st) == 0 && S_ISLNK(st.st_mode))
        return ERROR_CANT_RESOLVE_FILENAME;
    return e == ENOENT ? ERROR_FILE_NOT_FOUND : from_errno(e);
}

static DWORD copy_file(const char *source, char *target, bool fail_if_exists)
{
    // Refused before opening: reading a FIFO or a device could block or
    // have effects of its own.
    struct stat st, lst;
    if (lstat(source, &lst) != 0 || (S_ISLNK(lst.st_mode) ? stat(source, &st) : (st = lst, 0)) != 0)
        return missing(source, errno);
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED;

    char source_dir_path[PATH_MAX];
    const char *source_dir_name;
    strcpy(source_dir_path, source);
    const char *source_base = split_path(source_dir_path, &source_dir_name);

    const char *dir_name;
    const char *base = split_path(target, &dir_name);
    if (!*base)
        return ERROR_PATH_NOT_FOUND;
    int dir = open_target_dir(dir_name);
    if (dir < 0)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : from_errno(errno);
    const struct stat &dir_st = target_dir_st;
    // A copy into the directory of held deletions could land on a name about to be unlinked.
    if (held_in(dir_st.st_dev, dir_st.st_ino))
        complete_held();

    placement &p = last_placement;
    p.linked = false;
    p.deletable = false;
    bool replacing = false;
    struct stat existing;
    if (fstatat(dir, base, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (fail_if_exists)
            return ERROR_FILE_EXISTS;
        if (S_ISDIR(existing.st_mode))
            return ERROR_ACCESS_DENIED;
        if (existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) {
            struct stat source_dir;
            if (stat(source_dir_name, &source_dir) != 0 ||
                (source_dir.st_dev == dir_st.st_dev && source_dir.st_ino == dir_st.st_ino &&
                 strcmp(source_base, base) == 0))
                return ERROR_SHARING_VIOLATION;  // a file copied onto itself
            // Already there under the target's name (a run cut short
            // between placing and deleting): placed.
            p.linked = S_ISREG(lst.st_mode);
            replacing = true;
        } else if (!S_ISLNK(existing.st_mode) && !(existing.st_mode & S_IWUSR)) {
            return ERROR_ACCESS_DENIED;
        }
        replacing = true;
    } else if (errno != ENOENT) {
        return from_errno(errno);
    }

    if (!p.linked) {
        bool linkable = S_ISREG(lst.st_mode) && lst.st_nlink == 1 && lst.st_dev == dir_st.st_dev &&
                        may_delete(source, lst);
        p.deletable = linkable;
        if (linkable && link_in_place(source, dir, base, replacing)) {
            p.linked = true;
        } else {
            if (linkable && errno == ENOSPC)
                return ERROR_DISK_FULL;
            int in = open(source, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (in < 0)
                return missing(source, errno);
            struct stat opened;
            if (fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
                opened.st_dev != st.st_dev) {
                close(in);
                return ERROR_ACCESS_DENIED;
            }
            DWORD error = write_copy(in, opened, dir, base, replacing);
            close(in);
            if (error)
                return error;
        }
    }

    // What the deletion that follows must find unchanged: the name as it is
    // now, after the link (which moves its change time).
    // A second name shares its source's file, change time included.
    struct stat placed;
    if (fstatat(dir, base, &placed, AT_SYMLINK_NOFOLLOW) != 0)
        placed = {};  // gone already: the deletion will refuse
    note_name(dir_st.st_dev, dir_st.st_ino, base);
    p.pending = true;
    strcpy(p.source, source);
    p.source_id = identity_of(p.linked ? placed : lst);
    p.target_id = identity_of(placed);
    p.target_dir = dir;
    snprintf(p.target, sizeof p.target, "%s", base);
    return 0;
}

extern "C" BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    settle_placement();
    // An aside that stays is not the file now at its name, if any.
    if (is_offered_stranded(from))
        return fail(ERROR_FILE_INVALID);
    char source[PATH_MAX], target[PATH_MAX], again[PATH_MAX];
    if (!to_posix(from, source) || !to_posix(to, target))
        return FALSE;
    strcpy(again, target);
    DWORD error = copy_file(source, target, fail_if_exists);
    // Held deletions free space: complete them and try once more.
    if (error == ERROR_DISK_FULL && held_pending()) {
        complete_held();
        error = copy_file(source, again, fail_if_exists);
    }
    return error ? fail(error) : TRUE;
}

extern "C" BOOL MoveFileA(LPCSTR from, LPCSTR to)
{
    settle_all();
    if (is_offered_stranded(from))
        return fail(ERROR_FILE_INVALID);
    char source[PATH_MAX], target[PATH_MAX];
    if (!to_posix(from, source) || !to_posix(to, target))
        return FALSE;
    // One call, so nothing can appear at the target between a check and the rename.
    if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) {
        note_created(target);
        return TRUE;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return fail_errno();
    // File systems without it: a hard link fails just as well on an existing target.
    if (link(source, target) != 0)
        return fail_errno();
    if (unlink(source) != 0) {
        int e = errno;
        unlink(target);
        return fail(from_errno(e));
    }
    note_created(target);
    return TRUE;
}
