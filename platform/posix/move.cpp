/*
** One file's move: CopyFileA, DeleteFileA and MoveFileA, each finished
** before it returns. The installer places a file by a copy and the deletion
** of its source; read top-down, this file is all that happens to it.
**
** A regular file with a single name that may be written, and that lies on
** the target's file system, is moved: renamed to its target, so that at
** every instant, and after any crash, it is at one name or the other,
** nothing is read or written, and owner, mode and times stay. A file it
** replaces gives way only to data already on stable storage. The deletion
** that follows has nothing left to do: the source's name went with the file.
**
** Every other file gets a real copy, which keeps the source's holes, and
** what meta.cpp keeps. A copy never shows a half-written target: its
** data goes to a temporary file in this run's private directory beside the
** target (private.cpp, so two runs never share one), is flushed, and
** is renamed over the target only when complete; the target's directory is
** flushed before the copy returns. So a real copy is on stable storage when
** its source's deletion is asked for, and that deletion has nothing left to
** wait for.
**
** The deletion after a real copy deletes the source only if it is still
** the file that was copied, unchanged, and its copy still stands at the
** target. It is held under a lease the kernel grants to a lone opener, so
** a file in use or changed never leaves its name; the name is then renamed
** into this run's private directory, which takes whatever file it names at
** that instant, and that file is unlinked only if it is the one held.
** Anything else goes back to its name (a newer file saved there meanwhile
** is never touched), and the deletion fails with ERROR_FILE_INVALID, or
** ERROR_SHARING_VIOLATION for a file in use.
**
** A file system may lack a call: an exclusive rename (FUSE servers without
** rename2 answer EINVAL), hard links, ftruncate, chmod. Each step falls
** back to one that keeps its promise, or refuses: a rename into the run's
** own directory needs no exclusive one there; an aside goes back to its
** name by a second name, or stays aside, named; a copy's size is set by
** its last byte; a file system without modes keeps its own where it lets
** nobody else read or write more than the source did.
**
** The note of the last copy (handoff.last_copy) tells the deletion that
** follows what was copied; it is a record, not work: no later call
** completes it.
**
** CopyFileA runs in phases, in the order of platform.h's clauses, as the
** Windows layer's does: check_names, open_source, check_target,
** move_by_renaming, make_real_copy, note_copy.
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

#include "platform/posix/layer.h"

#include <new>

/*
** Where a name lies (a copy's or a deletion's source, a rename's either
** end): its directory, held open as reached (through links only as far as
** their owners could go), and its name there; AT_FDCWD for the current
** directory. path is the whole, as looked up.
*/
struct name_at {
    int dir;
    const char *base;
    const char *path;
};

/* Opens the directory of the path p into at; 0, or the error. */
static DWORD open_dir_of(const char *p, name_at &at)
{
    at.path = p;
    at.dir = open_parent(p, &at.base);
    return at.dir == -1 ? dir_error(errno) : 0;
}

/* The stat of a name's directory; the current one is looked up once for all its files. */
static bool dir_stat_of(const name_at &src, struct stat &st)
{
    if (src.dir != AT_FDCWD)
        return fstat(src.dir, &st) == 0;
    const parent_dir *pd = parent_of(src.path);
    if (pd)
        st = pd->st;
    return pd != nullptr;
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
** Makes the copy out size bytes long: only a hole at the end leaves it
** shorter. A file system without ftruncate (FAT through its FUSE server
** answers EPERM) gets the last byte written instead, a zero as in a hole.
*/
static bool set_size(int out, off_t size)
{
    struct stat now;
    if (fstat(out, &now) == 0 && now.st_size == size)
        return true;
    if (ftruncate(out, size) == 0)
        return true;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    if (now.st_size >= size)  // never longer than its source: copies stop at size
        return false;
    static const char zero = 0;
    return pwrite(out, &zero, 1, size - 1) == 1;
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
    return set_size(out, size);
}

/* Creates a temporary file in the private directory priv; its name goes to name. */
static int create_temp(int priv, char *name, size_t size)
{
    if (priv < 0)
        return -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name(name, size, ".tmp");
        int fd = openat(priv, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

/* Flushes a file's data, or a directory's names; a build without flushes (BRELK_NO_FLUSH) skips it. */
static bool flush(int fd, bool names)
{
#ifdef BRELK_NO_FLUSH
    (void)fd, (void)names;
    return true;
#else
    return (names ? fsync(fd) : fdatasync(fd)) == 0;
#endif
}

/*
** A real copy of the open file in (described by st) to base in dir, on
** stable storage, data and name, when it returns. A target that appeared
** meanwhile is replaced as any other: by flushed data.
*/
static DWORD write_copy(int in, const struct stat &st, int dir, const char *base, bool replacing)
{
    char temp[NAME_MAX + 1];
    int priv = private_dir(dir);
    int out = create_temp(priv, temp, sizeof temp);
    if (out < 0) {
        DWORD error = from_errno(errno);
        release_private_dirs();
        return error;
    }
    bool ok = copy_data(in, out, st.st_size) && keep_metadata(in, st, out) && flush(out, false);
    if (ok && replacing)
        ok = renameat(priv, temp, dir, base) == 0;
    else if (ok && renameat2(priv, temp, dir, base, RENAME_NOREPLACE) != 0)
        ok = (errno == EEXIST || errno == EINVAL || errno == ENOSYS) && renameat(priv, temp, dir, base) == 0;
    DWORD error = ok ? 0 : from_errno(errno);
    if (close(out) != 0 && ok)
        error = from_errno(errno);  // the name is in place; the data may not be
    if (!ok)
        unlinkat(priv, temp, 0);
    else if (!error && !flush(dir, true))
        error = from_errno(errno);
    release_private_dirs();  // the temporary file is in place or gone
    return error;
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
static bool source_durable(const name_at &src, const struct stat &lst, int dir)
{
#ifdef BRELK_NO_FLUSH
    (void)src, (void)lst, (void)dir;
    return true;
#else
    auto &flushed = cache.last_flush;
    if (flushed.valid && flushed.dev == lst.st_dev && lst.st_ctim.tv_sec < flushed.before)
        return true;
    int fd = openat(src.dir, src.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
static rename_outcome place_by_rename(const name_at &src, const struct stat &lst, int dir, const char *base,
                                      bool replacing, bool fail_if_exists, DWORD &error)
{
    auto refuse = [&](DWORD code) {
        error = code;
        return REFUSED;
    };
    if (!replacing) {
        if (renameat2(src.dir, src.base, dir, base, RENAME_NOREPLACE) == 0)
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
        } else if (fail_if_exists) {
            // No exclusive rename here (FUSE servers without rename2): a
            // target looked up as missing just now, or refused.
            struct stat existing;
            if (fstatat(dir, base, &existing, AT_SYMLINK_NOFOLLOW) == 0)
                return refuse(ERROR_FILE_EXISTS);
            if (errno != ENOENT)
                return refuse(from_errno(errno));
        }
    }
    // The file replaced gives way only to data on stable storage.
    if (!source_durable(src, lst, dir))
        return refuse(from_errno(errno));
    if (renameat(src.dir, src.base, dir, base) == 0)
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

/* ---- The copy, clause by clause ---------------------------------------- */

/* Why a source cannot be opened: gone, or a name that stands but leads to no file. */
static DWORD open_error(const name_at &src, int e)
{
    struct stat st;
    if (e != ENOENT && e != ELOOP && e != ENOTDIR)
        return from_errno(e);
    if (fstatat(src.dir, src.base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ERROR_CANT_RESOLVE_FILENAME;
    return e == ENOENT ? ERROR_FILE_NOT_FOUND : from_errno(e);
}

/* Why a source that is a link cannot be read: refused, or leading to no file. */
static DWORD link_error(int e)
{
    if (e == ENOENT || e == ELOOP || e == ENOTDIR)
        return ERROR_CANT_RESOLVE_FILENAME;
    return from_errno(e);
}

/* An aside that stays is not the file now at its name, if any: the refusal the search handed over, or 0. */
static DWORD refusal_of_offered(const char *win32_path)
{
    const auto &offered = handoff.offered;
    if (!offered.name[0])
        return 0;
    const char *base = strrchr(win32_path, '\\');
    base = base ? base + 1 : win32_path;
    return strcmp(base, offered.name) == 0 ? offered.refusal : 0;
}

namespace {
/* One copy: both names, the source's directory held open, and what each phase found. */
struct job {
    char source[PATH_MAX], source_spelled[PATH_MAX];  // as looked up, and as asked for
    char target[PATH_MAX], target_spelled[PATH_MAX];  // the same; split by check_target
    int source_missing;             // 0, or the errno of the source's lookup
    int target_missing;             // 0, or the errno of the target's lookup
    struct stat lst;                // the source's lstat
    struct stat existing;           // the target's, where target_missing is 0
    name_at src;                  // the source's directory, held open, and its name there
    char source_dir_path[PATH_MAX]; // that directory's path (source_dir_name)
    const char *source_dir_name;
    struct stat source_dir;         // its stat
    struct stat st;                 // the file itself: what a link leads to
    int in;                         // a link's file, held open as judged, or -1
    int dir;                        // the target's directory (cache.target_dir)
    struct stat dir_st;
    const char *base;               // the target's name there
    bool linked;     // the target already is a second name of the source: its copy
    bool replacing;  // a file stands at the target
    bool moved;      // the source itself was renamed to the target
};
}  // namespace

/*
** Both names in POSIX spelling and looked up, the source's directory held
** open (reached through links only as far as their owners could go), and
** case twins refused: two names a case-insensitive disk would take for one
** may not replace each other, here or in a later run, so neither moves.
*/
static DWORD check_names(job &j, LPCSTR from, LPCSTR to)
{
    if (DWORD refusal = refusal_of_offered(from))
        return refusal;
    if (!spell_posix(from, j.source_spelled) || !spell_posix(to, j.target_spelled))
        return GetLastError();
    strcpy(j.source, j.source_spelled);
    strcpy(j.target, j.target_spelled);
    j.source_missing = look_up(j.source, j.lst);
    j.target_missing = look_up(j.target, j.existing, true);
    if (DWORD refused = open_dir_of(j.source, j.src))
        return refused;
    strcpy(j.source_dir_path, j.source);
    split_path(j.source_dir_path, &j.source_dir_name);
    if (!dir_stat_of(j.src, j.source_dir))
        return from_errno(errno);
    if (index_find_twin(j.source_dir_name, j.source_dir, j.src.base))
        return ERROR_DUP_NAME;
    return 0;
}

/*
** The source itself, looked at again in the directory held (a name through
** another one is not the source): a link is followed only where platform.h
** allows, and what it leads to is held open from then on. Anything but a
** regular file is refused before it is opened: reading a FIFO or a device
** could block or have effects of its own. A plain file is not opened: a
** move by renaming reads nothing, and a real copy opens it.
*/
static DWORD open_source(job &j)
{
    if (!j.source_missing && j.src.dir != AT_FDCWD && fstatat(j.src.dir, j.src.base, &j.lst, AT_SYMLINK_NOFOLLOW) != 0)
        j.source_missing = errno;
    if (j.source_missing)
        return j.source_missing == ENOENT ? ERROR_FILE_NOT_FOUND : from_errno(j.source_missing);
    j.st = j.lst;
    if (S_ISLNK(j.lst.st_mode) && (j.in = open_followed(j.src.dir, j.src.base, false, j.st)) < 0 && errno != EINVAL)
        return link_error(errno);
    if (S_ISDIR(j.st.st_mode))
        return ERROR_ACCESS_DENIED;
    return S_ISREG(j.st.st_mode) ? 0 : ERROR_NOT_SUPPORTED;
}

/*
** The target's directory held open (the first copy into one also deals
** with what dead runs left there), and what stands at the target: nothing,
** a file to replace (j.replacing), the source's own second name
** (j.linked), or the error that refuses the copy.
*/
static DWORD check_target(job &j, BOOL fail_if_exists)
{
    const char *dir_name, *spelled_dir;
    const char *spelled_base = split_path(j.target_spelled, &spelled_dir);
    j.base = split_path(j.target, &dir_name);
    if (!*j.base)
        return ERROR_PATH_NOT_FOUND;
    j.dir = open_target_dir(dir_name, spelled_dir, j.dir_st);
    if (j.dir < 0)
        return dir_error(errno);
    if (j.target_missing == ENOENT)
        return 0;
    if (j.target_missing != 0)
        return from_errno(j.target_missing);
    if (fail_if_exists)
        return ERROR_FILE_EXISTS;
    // A file this run placed there under another spelling is a case twin's,
    // moved before this one appeared beside it: neither takes the other's place.
    if (strcmp(spelled_base, j.base) != 0 && cache.placed.count(placed_key(j.dir_st, j.base)))
        return ERROR_DUP_NAME;
    const struct stat &existing = j.existing;
    if (S_ISDIR(existing.st_mode))
        return ERROR_ACCESS_DENIED;
    if (existing.st_dev == j.st.st_dev && existing.st_ino == j.st.st_ino) {
        if (j.source_dir.st_dev == j.dir_st.st_dev && j.source_dir.st_ino == j.dir_st.st_ino &&
            strcmp(j.src.base, j.base) == 0)
            return ERROR_SHARING_VIOLATION;  // a file copied onto itself
        // Already there under the target's name: copied.
        j.linked = S_ISREG(j.lst.st_mode);
    } else if (!S_ISLNK(existing.st_mode) && !(existing.st_mode & S_IWUSR)) {
        return ERROR_ACCESS_DENIED;
    }
    j.replacing = true;
    return 0;
}

/*
** Renames base in dir, if it is still the file id (unchanged, when asked),
** back to name in back_dir, if that name is free.
*/
static bool move_back_if_same(int dir, const char *base, const identity &id, bool exact, int back_dir,
                              const char *name)
{
    struct stat now;
    if (fstatat(dir, base, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        (exact ? !unchanged(identity_of(now), id) : !same_file(identity_of(now), id)))
        return false;
    if (renameat2(dir, base, back_dir, name, RENAME_NOREPLACE) == 0)
        return true;
    // No exclusive rename on this file system: only onto a name seen free.
    return errno == EINVAL && fstatat(back_dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
           renameat(dir, base, back_dir, name) == 0;
}

/* Renames the file just moved back to its source's name, if it is still that file and the name is free. */
static bool undo_move(job &j)
{
    return move_back_if_same(j.dir, j.base, identity_of(j.lst), false, j.src.dir, j.src.base);
}

bool undo_unverified(int dirfd, const struct stat &dir_st, const unverified_move &m)
{
    struct stat target_st;
    int target = current_target_dir();
    if (target < 0 || fstat(target, &target_st) != 0 || target_st.st_dev != m.to_dev ||
        target_st.st_ino != m.to_ino ||
        !move_back_if_same(target, m.to_name.c_str(), m.id, true, dirfd, m.name.c_str()))
        return false;
    cache.placed.erase(placed_key(target_st, m.to_name.c_str()));
    index_moved(target_st, m.to_name.c_str(), dir_st, m.name.c_str());
    index_added(dir_st.st_dev, dir_st.st_ino, m.twin.c_str());
    return true;
}

/*
** A regular file with a single name that may be written, on the target's
** file system, is renamed to the target (j.moved); one whose rename is
** refused for a reason a real copy does not share is left to a real copy.
*/
static DWORD move_by_renaming(job &j, BOOL fail_if_exists)
{
    const struct stat &lst = j.lst;
    if (j.linked || !S_ISREG(lst.st_mode) || lst.st_nlink != 1 || !(lst.st_mode & S_IWUSR) ||
        lst.st_dev != j.dir_st.st_dev)
        return 0;
    DWORD error = 0;
    rename_outcome outcome = place_by_rename(j.src, lst, j.dir, j.base, j.replacing, fail_if_exists, error);
    if (outcome == REFUSED)
        return error;
    j.moved = outcome == RENAMED;
    if (!j.moved)
        return 0;
    // A twin made beside it after its check but before it left would be
    // left behind alone, and a later run would put it over this file: the
    // file goes back beside it, and both stay, as twins do. Where the watch
    // cannot tell, the end of the search looks (index_settle), or, memory
    // failing, the directory is read now.
    leave_outcome left = index_left();
    if (left == TWIN_CAME_FIRST && undo_move(j))
        return ERROR_DUP_NAME;
    if (left == LEFT_ALONE)
        return 0;
    struct stat placed;
    unverified_move m;
    bool noted = false;
    if (fstatat(j.dir, j.base, &placed, AT_SYMLINK_NOFOLLOW) == 0) {
        m = {j.source_dir.st_dev, j.source_dir.st_ino, j.src.base, j.dir_st.st_dev, j.dir_st.st_ino, j.base,
             identity_of(placed), ""};
        noted = index_unverified(m);
    }
    if (!noted && index_twin_stands(j.src.dir, j.src.base) && undo_move(j))
        return ERROR_DUP_NAME;
    return 0;
}

/* Any other file: a real copy, on stable storage, data and name, when it returns (write_copy). */
static DWORD make_real_copy(job &j)
{
    if (j.linked || j.moved)
        return 0;
    const name_at &src = j.src;
    int opened_here = j.in < 0 ? openat(src.dir, src.base, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    int fd = j.in < 0 ? opened_here : j.in;
    if (fd < 0)
        return open_error(src, errno);
    DWORD error;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != j.st.st_ino ||
        opened.st_dev != j.st.st_dev)
        error = ERROR_ACCESS_DENIED;
    else
        error = write_copy(fd, opened, j.dir, j.base, j.replacing);
    if (opened_here >= 0)
        close(opened_here);
    return error;
}

/*
** Both names noted in their directories' indexes, and what was placed in
** the note of the last copy, for the deletion that follows: moved by
** renaming, or a copy (linked: a second name of the source).
*/
static void note_copy(const job &j)
{
    copy_note &note = handoff.last_copy;
    try {
        cache.placed.insert(placed_key(j.dir_st, j.base));
    } catch (const std::bad_alloc &) {
        // Unrecorded: a twin's copy then replaces it as any file (memory ran out).
    }
    if (j.moved)
        index_moved(j.source_dir, j.src.base, j.dir_st, j.base);
    else
        index_added(j.dir_st.st_dev, j.dir_st.st_ino, j.base);
    note.kind = j.moved ? copy_note::MOVED : copy_note::COPIED;
    strcpy(note.source, j.src.path);
    strcpy(note.source_spelled, j.source_spelled);
    snprintf(note.target, sizeof note.target, "%s", j.base);
    if (j.moved) {
        note.source_id = identity_of(j.lst);
        return;
    }
    // What the deletion that follows must find unchanged: the name as it is
    // now. A second name shares its source's file, change time included.
    struct stat placed;
    if (fstatat(j.dir, j.base, &placed, AT_SYMLINK_NOFOLLOW) != 0)
        placed = {};  // gone already: the deletion will refuse
    note.source_id = identity_of(j.linked ? placed : j.lst);
    note.target_id = identity_of(placed);
}

/* CopyFileA's phases, in the order of the contract's clauses (platform.h): 0, or the error. */
static DWORD copy_file(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    job j;
    j.src.dir = -1;
    j.in = -1;
    j.linked = j.replacing = j.moved = false;
    DWORD error = check_names(j, from, to);
    if (!error)
        error = open_source(j);
    if (!error)
        error = check_target(j, fail_if_exists);
    if (!error)
        error = move_by_renaming(j, fail_if_exists);
    if (!error)
        error = make_real_copy(j);
    if (j.in >= 0)
        close(j.in);
    close_parent(j.src.dir);
    if (!error)
        note_copy(j);
    return error;
}

/*
** Beyond Win32's CopyFileA: a file that can be moved by renaming is moved
** (the source's name is gone on return), and a real copy is on stable
** storage on return; see platform.h.
*/
extern "C" BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    handoff.last_copy.kind = copy_note::NONE;
    DWORD error = copy_file(from, to, fail_if_exists);
    return error ? fail(error) : TRUE;
}

/* ---- The deletion after a copy ------------------------------------------ */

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

enum { IN_USE = -1, NO_LEASE = -2 };

/*
** A write lease on the aside, which the kernel grants only while no other
** descriptor of the file is open anywhere: a program that holds the file
** (an appender, a writer through a second name, a reader) makes it in use,
** as a handle does on Windows, so that none of its later bytes can go with
** the deletion; and while the lease is held, no other open completes.
** Returns the leased descriptor, IN_USE, or NO_LEASE where none can be had
** (a file system without leases, another owner's file): the deletion then
** goes on without one.
*/
static int hold_alone(int dir, const char *base, const struct stat &st)
{
    int fd = openat(dir, base, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == EWOULDBLOCK ? IN_USE : NO_LEASE;  // another program's lease on it
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        close(fd);
        return IN_USE;  // not the file checked: it stays
    }
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
        return fd;
    int e = errno;
    close(fd);
    return e == EAGAIN ? IN_USE : NO_LEASE;
}

/*
** Puts an aside whose deletion was refused back at its name in src's
** directory, only while nothing stands there: a newer file at the name
** wins, and this one then stays aside, unless it is that very file
** (another run brought it back meanwhile).
*/
static void put_back(int aside, const name_at &src)
{
    const char *base = src.base;
    struct stat back, st;
    if (renameat2(aside, base, src.dir, base, RENAME_NOREPLACE) == 0)
        return;
    // No exclusive rename here: a second name, which no file at the name
    // gives way to; then the aside goes below. Without hard links either
    // (FAT, exFAT) it stays aside, named.
    if ((errno == EINVAL || errno == ENOSYS) && linkat(aside, base, src.dir, base, 0) != 0)
        errno = 0;  // the checks below tell what stands at the name
    if (fstatat(src.dir, base, &back, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(aside, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && back.st_dev == st.st_dev &&
        back.st_ino == st.st_ino && unlinkat(aside, base, 0) == 0)
        return;
    keep_aside(aside, base);
}

/*
** Unlinks src (found its lstat) if it still names the file copied and
** nothing holds it open; otherwise leaves it be. The file is held alone
** at its name first, where a lease can be had, and checked under the
** lease: a file in use or changed never leaves its name, and what was
** checked holds to the unlink, whatever a rename does to the file's times
** (FAT through FUSE stamps a renamed file's modification time). The name
** is then renamed aside, which takes whatever file it names at that
** instant; only the file held is unlinked. Without a lease the file is
** checked once aside, by its size and modification time.
*/
static DWORD delete_if_unchanged(const name_at &src, const struct stat &found, const copy_note &note)
{
    const char *base = src.base;
    struct stat dir_st;
    if (!dir_stat_of(src, dir_st))
        return from_errno(errno);
    struct stat st, held_st;
    int held = hold_alone(src.dir, base, found);
    if (held == IN_USE)
        return ERROR_SHARING_VIOLATION;
    if (held >= 0 && (fstat(held, &held_st) != 0 || !may_go(held_st, note, true))) {
        close(held);
        return ERROR_FILE_INVALID;
    }
    int aside = set_aside(src.dir, dir_st.st_dev, dir_st.st_ino, base, note.source_id);
    if (aside < 0) {
        int e = errno;
        if (held >= 0)
            close(held);
        return from_errno(e);
    }
    bool there = fstatat(aside, base, &st, AT_SYMLINK_NOFOLLOW) == 0;
    DWORD error = 0;
    if (held >= 0) {
        if (!there || st.st_dev != held_st.st_dev || st.st_ino != held_st.st_ino)
            error = ERROR_FILE_INVALID;  // another file took the name before the rename
    } else {
        // The rename moved the change time; size, modification time and
        // the file itself still tell whether anything was written to it.
        held = there ? hold_alone(aside, base, st) : NO_LEASE;
        if (held >= 0 && fstat(held, &st) != 0)
            there = false;
        if (held == IN_USE)
            error = ERROR_SHARING_VIOLATION;
        else if (!there || !may_go(st, note, false))
            error = ERROR_FILE_INVALID;
    }
    // A case twin made beside it before it left stays: so does the file,
    // as a twin made before its copy would have kept it. Where the watch
    // cannot tell, the directory is read now: a deletion cannot wait for
    // the search's end.
    if (!error) {
        leave_outcome left = index_left();
        if (left == TWIN_CAME_FIRST || (left == CANNOT_TELL && index_twin_stands(src.dir, base)))
            error = ERROR_DUP_NAME;
    }
    // The file's last name, in this run's own directory, which no other
    // program opens it by: the lease may go first. A FUSE server keeps a
    // file unlinked while open under a hidden name until it is closed, a
    // rename more for each file.
    if (!error && held >= 0 && st.st_nlink == 1 && close(held) == 0)
        held = -1;
    if (!error && unlinkat(aside, base, 0) != 0)
        error = from_errno(errno);
    if (held >= 0)
        close(held);  // the lease with it
    if (error)
        put_back(aside, src);
    return error;
}

/* The deletion of the last copy's source. */
static DWORD delete_copied(const name_at &src, const copy_note &note)
{
    struct stat st;
    if (fstatat(src.dir, src.base, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return from_errno(errno);  // gone: another run moved it, and the target stays
    if (!may_go(st, note, true))
        return ERROR_FILE_INVALID;
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        return ERROR_ACCESS_DENIED;  // read-only, as on Win32, even to root
    return delete_if_unchanged(src, st, note);
}

/* The deletion of src, the last copy's source where note tells of it. */
static DWORD delete_at(const name_at &src, const copy_note *note)
{
    if (note) {
        DWORD error = delete_copied(src, *note);
        release_private_dirs();  // the aside, if any, is unlinked, back, or kept
        return error;
    }
    struct stat st;
    if (fstatat(src.dir, src.base, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return from_errno(errno);
    if (S_ISDIR(st.st_mode))
        return ERROR_ACCESS_DENIED;
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        return ERROR_ACCESS_DENIED;
    return unlinkat(src.dir, src.base, 0) == 0 ? 0 : from_errno(errno);
}

/*
** Beyond Win32's DeleteFileA, right after a CopyFileA of the same file:
** deletes only the file copied, unchanged, while its copy stands; after a
** move by renaming, has nothing left to do and succeeds (platform.h).
*/
extern "C" BOOL DeleteFileA(LPCSTR path)
{
    // Read in place (two paths long): taken off by marking it used.
    const copy_note &note = handoff.last_copy;
    const auto kind = note.kind;
    handoff.last_copy.kind = copy_note::NONE;
    char p[PATH_MAX];
    // Spelled as the copy was asked for, or as it was looked up; without
    // regard to case, as the lookup that found the source (it had no twin).
    if (kind == copy_note::MOVED && spell_posix(path, p) &&
        (same_folded(note.source, p) || same_folded(note.source_spelled, p))) {
        // Nothing is looked up: a file put at the name since the rename is
        // a new one, as one put there after this call returns would be. A
        // lookup of a name just gone would cost a search of a large
        // directory, each file.
        return TRUE;
    }
    if (!to_posix(path, p))
        return FALSE;
    name_at src;
    if (DWORD refused = open_dir_of(p, src))
        return fail(refused);
    DWORD error = delete_at(src, kind == copy_note::COPIED && strcmp(note.source, p) == 0 ? &note : nullptr);
    close_parent(src.dir);
    return error ? fail(error) : TRUE;
}

/* ---- A rename the installer asks for ------------------------------------- */

/* Renames base in from to base in to, refusing to replace a file there. */
static DWORD rename_new(const name_at &from, const name_at &to)
{
    // One call, so nothing can appear at the target between a check and the rename.
    if (renameat2(from.dir, from.base, to.dir, to.base, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return from_errno(errno);
    // File systems without it: a hard link fails just as well on an existing target.
    if (linkat(from.dir, from.base, to.dir, to.base, 0) != 0)
        return from_errno(errno);
    if (unlinkat(from.dir, from.base, 0) != 0) {
        int e = errno;
        unlinkat(to.dir, to.base, 0);
        return from_errno(e);
    }
    return 0;
}

extern "C" BOOL MoveFileA(LPCSTR from, LPCSTR to)
{
    handoff.last_copy.kind = copy_note::NONE;
    if (DWORD refusal = refusal_of_offered(from))
        return fail(refusal);
    char source[PATH_MAX], target[PATH_MAX];
    if (!to_posix(from, source) || !to_posix(to, target))
        return FALSE;
    // Both directories held open as reached, through links only as far as their owners could go.
    name_at src, dst;
    DWORD error = open_dir_of(source, src);
    if (error)
        return fail(error);
    if (!(error = open_dir_of(target, dst)))
        error = rename_new(src, dst);
    close_parent(dst.dir);
    close_parent(src.dir);
    if (error)
        return fail(error);
    note_created(target);
    return TRUE;
}
