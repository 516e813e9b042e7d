/*
** Copy and placement: CopyFileA and MoveFileA.
**
** A copy never shows a half-written target: its data goes to a temporary
** file in this run's private directory beside the target (posix_private.cpp,
** so two runs never share one) and is renamed over the target only when
** complete. A file that stood at the target is replaced only by data
** already on stable storage.
**
** The installer copies a file and then deletes its source. A regular file
** with a single name that may be written, and so will really be deleted,
** and that lies on the target's file system is placed by renaming it to its
** target: at every instant, and after any crash, it is at one name or the
** other, nothing is read or written, and owner, mode and times stay. The
** deletion that follows only confirms that nothing new stands at the source
** name. Should the caller go on without asking for it, the source name gets
** a real copy back (settle_placement), so the copy's contract holds.
** Every other file gets a real copy, which keeps the source's holes, and
** what posix_meta.cpp keeps.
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

void close_target_dir(void)
{
    settle_placement();
    complete_held();
    if (target_dir >= 0)
        close(target_dir);
    target_dir = -1;
    target_dir_name[0] = '\0';
    release_private_dirs();
    target_dir_spelled[0] = '\0';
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

enum how_placed { FRESH, REPLACING, NEVER_REPLACING };

/* Renames temp (in priv) over base; replaces only what was expected, flushing first otherwise, and never when told. */
static int put_in_place(int priv, const char *temp, int dir, const char *base, int out_fd, how_placed how)
{
    if (how != REPLACING) {
        if (renameat2(priv, temp, dir, base, RENAME_NOREPLACE) == 0)
            return 0;
        if (how == NEVER_REPLACING)
            return -1;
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
static DWORD write_copy(int in, const struct stat &st, int dir, const char *base, how_placed how)
{
    char temp[NAME_MAX + 1];
    int priv = private_dir(dir);
    int out = create_temp(priv, temp, sizeof temp);
    if (out < 0)
        return from_errno(errno);
    bool ok = copy_data(in, out, st.st_size) && keep_metadata(in, st, out);
#ifndef BRELK_NO_FLUSH
    ok = ok && (how != REPLACING || fdatasync(out) == 0);
#endif
    DWORD error = ok ? 0 : from_errno(errno);
    if (ok && put_in_place(priv, temp, dir, base, out, how) != 0) {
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
** Completes the last placement when its caller went on without asking for
** the deletion of its source: a target that is a second name of its source
** becomes a file of its own, and a source placed by renaming gets a real
** copy back at its name, unless another file stands there by now.
*/

void settle_placement(void)
{
    placement &p = last_placement;
    if (!p.pending)
        return;
    p.pending = false;
    bool renamed = p.renamed;
    p.renamed = false;
    struct stat st;
    if ((!p.linked && !renamed) || fstatat(p.target_dir, p.target, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_ino != p.source_id.ino || st.st_dev != p.source_id.dev || (!renamed && st.st_nlink < 2))
        return;
    int in = openat(p.target_dir, p.target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (renamed) {
        char source_dir[PATH_MAX];
        const char *dir_name;
        strcpy(source_dir, p.source);
        const char *base = split_path(source_dir, &dir_name);
        int dir = in >= 0 ? open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        // Failing that, the file is at its target only: moved, and nothing lost.
        if (dir >= 0 && write_copy(in, st, dir, base, NEVER_REPLACING) == 0)
            index_added(p.source_dir.dev, p.source_dir.ino, base);
        if (dir >= 0)
            close(dir);
    } else if (in < 0 || write_copy(in, st, p.target_dir, p.target, REPLACING) != 0) {
        // No independent copy could be made: the source's own name keeps the data.
        unlinkat(p.target_dir, p.target, 0);
    }
    if (in >= 0)
        close(in);
}

/*
** Whether the source's data are on stable storage, so that it may replace
** another file. One flush of the whole file system (syncfs) covers every
** file last changed before it began: the file system stamped the target
** directory's change time just before, and a file whose change time lies in
** an earlier second was last written before that. Files changed since are
** flushed one by one. The file system's change times are taken not to go
** backwards.
*/
static bool durable(const char *source, const struct stat &lst, int dir)
{
#ifdef BRELK_NO_FLUSH
    (void)source, (void)lst, (void)dir;
    return true;
#else
    static struct {
        bool valid;
        dev_t dev;
        time_t before;  // files changed in an earlier second are covered
    } flushed;
    if (flushed.valid && flushed.dev == lst.st_dev && lst.st_ctim.tv_sec < flushed.before)
        return true;
    int fd = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = fdatasync(fd) == 0;
    close(fd);
    // Once a second at most, so that a burst of recent files costs one flush each only within it.
    struct stat now;
    if (synced && fstat(dir, &now) == 0 && (!flushed.valid || flushed.dev != lst.st_dev ||
                                            now.st_ctim.tv_sec > flushed.before)) {
        flushed.valid = false;
        if (syncfs(dir) == 0) {
            flushed.valid = true;
            flushed.dev = lst.st_dev;
            flushed.before = now.st_ctim.tv_sec;
        }
    }
    return synced;
#endif
}

/* What a placement by renaming came to. */
enum rename_outcome {
    RENAMED,       // the source is at the target
    REFUSED,       // it stays, for the error given
    NEEDS_A_COPY,  // refused for a reason a real copy does not share (another file system, a source that may not go)
};

/* Places the source by renaming it to base in dir; error gets the reason of a refusal. */
static rename_outcome place_by_rename(const char *source, const struct stat &lst, int dir, const char *base,
                                      bool replacing, bool fail_if_exists, DWORD &error)
{
    auto refuse = [&](DWORD code) {
        error = code;
        return REFUSED;
    };
    if (!replacing) {
        if (renameat2(AT_FDCWD, source, dir, base, RENAME_NOREPLACE) == 0)
            return RENAMED;
        if (errno == EEXIST) {
            // Something appeared there meanwhile: the same checks as for any file found there.
            struct stat existing;
            if (fstatat(dir, base, &existing, AT_SYMLINK_NOFOLLOW) != 0)
                return refuse(from_errno(errno));
            if (fail_if_exists)
                return refuse(ERROR_FILE_EXISTS);
            if (S_ISDIR(existing.st_mode) || (!S_ISLNK(existing.st_mode) && !(existing.st_mode & S_IWUSR)))
                return refuse(ERROR_ACCESS_DENIED);
            if (existing.st_dev == lst.st_dev && existing.st_ino == lst.st_ino)
                return NEEDS_A_COPY;
        } else if (errno != EINVAL && errno != ENOSYS) {
            goto refused;
        }
    }
    // The file replaced gives way only to data on stable storage.
    if (!durable(source, lst, dir))
        return refuse(from_errno(errno));
    if (renameat(AT_FDCWD, source, dir, base) == 0)
        return RENAMED;
refused:
    switch (errno) {
    case ENOENT:
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
    case ENAMETOOLONG:
        return refuse(from_errno(errno));
    case EISDIR:
    case ENOTEMPTY:
        return refuse(ERROR_ACCESS_DENIED);
    default:  // EXDEV, EPERM, EACCES, EBUSY and what else a rename alone refuses
        return NEEDS_A_COPY;
    }
}

/* ---- The operations ------------------------------------------------------ */

/* Why a source cannot be opened: gone, or a name that stands but leads to no file. */
static DWORD missing(const char *source, int e)
{
    struct stat st;
    if (e != ENOENT && e != ELOOP && e != ENOTDIR)
        return from_errno(e);
    if (lstat(source, &st) == 0 && S_ISLNK(st.st_mode))
        return ERROR_CANT_RESOLVE_FILENAME;
    return e == ENOENT ? ERROR_FILE_NOT_FOUND : from_errno(e);
}

/*
** Copies source (lst its lstat) to target (existing its lstat, when
** target_missing is 0) after the lookups of both paths.
*/
static DWORD copy_file(const char *source, const struct stat &lst, char *target, const struct stat &existing,
                       int target_missing, bool fail_if_exists, const char *spelled_dir)
{
    // Refused before opening: reading a FIFO or a device could block or
    // have effects of its own.
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode) && stat(source, &st) != 0)
        return missing(source, errno);
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED;

    char source_dir_path[PATH_MAX];
    const char *source_dir_name;
    strcpy(source_dir_path, source);
    const char *source_base = split_path(source_dir_path, &source_dir_name);
    // Two names a case-insensitive disk would take for one: neither may
    // replace the other, here or in a later run, so neither moves.
    const parent_dir *source_dir = parent_of(source);
    if (!source_dir)
        return from_errno(errno);
    if (index_find_twin(source_dir_name, source_dir->st, source_base))
        return ERROR_DUP_NAME;
    const dev_t source_dev = source_dir->st.st_dev;
    const ino_t source_ino = source_dir->st.st_ino;

    const char *dir_name;
    const char *base = split_path(target, &dir_name);
    if (!*base)
        return ERROR_PATH_NOT_FOUND;
    int dir = open_target_dir(dir_name);
    if (dir < 0)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : from_errno(errno);
    snprintf(target_dir_spelled, sizeof target_dir_spelled, "%s", spelled_dir);
    const struct stat &dir_st = target_dir_st;
    // A copy into the directory of held deletions could land on a name about to be unlinked.
    if (held_in(dir_st.st_dev, dir_st.st_ino))
        complete_held();

    placement &p = last_placement;
    p.linked = false;
    p.renamed = false;
    p.deletable = false;
    bool replacing = false;
    if (target_missing == 0) {
        if (fail_if_exists)
            return ERROR_FILE_EXISTS;
        if (S_ISDIR(existing.st_mode))
            return ERROR_ACCESS_DENIED;
        if (existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) {
            if (source_dev == dir_st.st_dev && source_ino == dir_st.st_ino && strcmp(source_base, base) == 0)
                return ERROR_SHARING_VIOLATION;  // a file copied onto itself
            // Already there under the target's name (a run cut short
            // between placing and deleting): placed.
            p.linked = S_ISREG(lst.st_mode);
        } else if (!S_ISLNK(existing.st_mode) && !(existing.st_mode & S_IWUSR)) {
            return ERROR_ACCESS_DENIED;
        }
        replacing = true;
    } else if (target_missing != ENOENT) {
        return from_errno(target_missing);
    }

    DWORD error = 0;
    if (!p.linked && S_ISREG(lst.st_mode) && lst.st_nlink == 1 && (lst.st_mode & S_IWUSR) &&
        lst.st_dev == dir_st.st_dev) {
        rename_outcome outcome = place_by_rename(source, lst, dir, base, replacing, fail_if_exists, error);
        if (outcome == REFUSED)
            return error;
        p.renamed = outcome == RENAMED;
    }
    if (!p.linked && !p.renamed) {
        int in = open(source, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (in < 0)
            return missing(source, errno);
        struct stat opened;
        if (fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
            opened.st_dev != st.st_dev) {
            close(in);
            return ERROR_ACCESS_DENIED;
        }
        error = write_copy(in, opened, dir, base, replacing ? REPLACING : FRESH);
        close(in);
        if (error)
            return error;
    }

    note_name(dir_st.st_dev, dir_st.st_ino, base);
    p.pending = true;
    strcpy(p.source, source);
    p.source_dir = {source_dev, source_ino};
    p.target_dir = dir;
    snprintf(p.target, sizeof p.target, "%s", base);
    if (p.renamed) {
        index_removed(source_dev, source_ino, source_base);
        index_restamp(source_dir_name, source_dev, source_ino);
        p.source_id = identity_of(lst);
        return 0;
    }
    // What the deletion that follows must find unchanged: the name as it is
    // now. A second name shares its source's file, change time included.
    struct stat placed;
    if (fstatat(dir, base, &placed, AT_SYMLINK_NOFOLLOW) != 0)
        placed = {};  // gone already: the deletion will refuse
    p.source_id = identity_of(p.linked ? placed : lst);
    p.target_id = identity_of(placed);
    return 0;
}

/*
** The deletion asked for after a placement by renaming: the source name is
** gone with it. A file found at that name now is another one, put there
** meanwhile, and stays.
*/
bool renamed_source(const char *spelled)
{
    const placement &p = last_placement;
    // Without regard to case, as the lookup that found the source; it had no twin.
    return p.pending && p.renamed && (same_folded(p.source, spelled) || same_folded(p.source_spelled, spelled));
}

BOOL confirm_renamed(void)
{
    placement &p = last_placement;
    p.pending = false;
    p.renamed = false;
    struct stat st;
    if (lstat(p.source, &st) == 0)
        return fail(ERROR_FILE_INVALID);
    return errno == ENOENT ? TRUE : fail_errno();
}

static DWORD copy_once(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    char source[PATH_MAX], target[PATH_MAX], spelled[PATH_MAX];
    struct stat lst, existing;
    int source_missing, target_missing;
    if (!to_posix_stat(from, source, lst, source_missing) || !spell_posix(to, spelled) ||
        !to_posix_stat(to, target, existing, target_missing, true))
        return GetLastError();
    if (source_missing)
        return source_missing == ENOENT ? ERROR_FILE_NOT_FOUND : from_errno(source_missing);
    const char *spelled_dir;
    split_path(spelled, &spelled_dir);
    DWORD error = copy_file(source, lst, target, existing, target_missing, fail_if_exists, spelled_dir);
    if (!error && !spell_posix(from, last_placement.source_spelled))
        last_placement.source_spelled[0] = '\0';
    return error;
}

extern "C" BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    settle_placement();
    // An aside that stays is not the file now at its name, if any.
    if (DWORD refusal = refusal_of_offered(from))
        return fail(refusal);
    DWORD error = copy_once(from, to, fail_if_exists);
    // Held deletions free space: complete them and try once more.
    if (error == ERROR_DISK_FULL && held_pending()) {
        complete_held();
        error = copy_once(from, to, fail_if_exists);
    }
    return error ? fail(error) : TRUE;
}

extern "C" BOOL MoveFileA(LPCSTR from, LPCSTR to)
{
    settle_all();
    if (DWORD refusal = refusal_of_offered(from))
        return fail(refusal);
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
