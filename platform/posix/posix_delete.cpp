/*
** Deletion and durability: DeleteFileA, and the deletions held back until
** the copies they follow are on stable storage.
**
** Flushing each copy on its own costs two journal commits a file; instead a
** deletion that follows a copy waits in a batch, and one flush of the
** target's file system (syncfs) precedes the batch's unlinks. A crash in
** between only leaves sources in place.
**
** A source is deleted only if it is still the file that was copied,
** unchanged. The deletion checks that when it is asked for, so its caller
** hears the truth, and again when it is carried out: the name is first
** renamed to a private one, which takes whatever file it names at that
** instant, and that file is unlinked only if it is the one copied. Anything
** else goes back to its name (a newer file saved there meanwhile is never
** touched), and the search offers it again (posix_search.cpp).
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

namespace {
struct held_deletion {
    unsigned path;    // offset into names
    unsigned target;  // offset into names: the copy's name in the target directory
    identity id;
    identity target_id;
    bool linked;
};

struct late_failure {
    dev_t dev;
    ino_t ino;
    DWORD error;
    char name[NAME_MAX + 1];
};
}  // namespace

enum { HELD_MAX = 1024, LATE_MAX = HELD_MAX };

static struct {
    held_deletion list[HELD_MAX];
    unsigned count;
    char names[HELD_MAX * 2 * 128];
    size_t used;
    dev_t dir_dev;  // the one directory all held names are in
    ino_t dir_ino;
} held;

static late_failure late[LATE_MAX];
static unsigned late_count;
static bool immediate;

bool held_pending(void)
{
    return held.count != 0;
}

bool held_in(dev_t dev, ino_t ino)
{
    return held.count && held.dir_dev == dev && held.dir_ino == ino;
}

void set_immediate_deletions(bool on)
{
    immediate = on;
    if (!on)
        late_count = 0;
}

bool take_late_failure(dev_t dev, ino_t ino, char *name, size_t size)
{
    while (late_count) {
        const late_failure &f = late[--late_count];
        if (f.dev == dev && f.ino == ino && strlen(f.name) < size) {
            strcpy(name, f.name);
            return true;
        }
    }
    return false;
}

static void record_late(const char *path, DWORD error)
{
    if (late_count == LATE_MAX)
        return;  // one batch at most waits, so it cannot fill
    char copy[PATH_MAX];
    strcpy(copy, path);
    const char *dir;
    const char *base = split_path(copy, &dir);
    late_failure &f = late[late_count++];
    f.dev = held.dir_dev;
    f.ino = held.dir_ino;
    f.error = error;
    snprintf(f.name, sizeof f.name, "%s", base);
}

/* Makes a target that shares its source's file a file of its own (see posix_copy.cpp). */
static void separate(const held_deletion &h)
{
    if (!h.linked)
        return;
    placement &p = last_placement;
    p.pending = true;
    p.linked = true;
    p.source_id = h.id;
    p.target_dir = current_target_dir();
    snprintf(p.target, sizeof p.target, "%s", held.names + h.target);
    if (p.target_dir >= 0)
        settle_placement();
    p.pending = false;
}

/*
** Whether the file now at a source's name may go: only while its copy
** still stands at the target (a file moved on from there since, say back to
** the top, is no copy any more), and only if it is that very file (a second
** name, given by this run or another) or the file copied, unchanged.
*/
static bool may_go(const struct stat &now, const identity &id, bool with_ctime, const char *target,
                   const identity &target_id)
{
    struct stat placed;
    int dir = current_target_dir();
    if (dir < 0 || fstatat(dir, target, &placed, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (placed.st_dev == now.st_dev && placed.st_ino == now.st_ino)
        return true;
    if (placed.st_dev != target_id.dev || placed.st_ino != target_id.ino)
        return false;
    identity n = identity_of(now);
    return with_ctime ? unchanged(n, id)
                      : same_file(n, id) && n.size == id.size && n.mtime.tv_sec == id.mtime.tv_sec &&
                            n.mtime.tv_nsec == id.mtime.tv_nsec;
}

/*
** Unlinks path if it still names the file described by id; otherwise leaves
** it be. The name is first renamed into this run's private directory, which
** takes whatever file it names at that instant (posix_private.cpp).
*/
static DWORD delete_if_unchanged(const char *path, const held_deletion &h)
{
    char parent[PATH_MAX];
    strcpy(parent, path);
    const char *dir;
    const char *base = split_path(parent, &dir);
    int aside = set_aside(path, dir, held.dir_dev, held.dir_ino, base, h.id);
    if (aside < 0)
        return errno == ENOENT ? 0 : from_errno(errno);  // moved away by someone else: not ours to count
    // The rename moved the change time; size, modification time and the
    // file itself still tell whether anything was written to it.
    struct stat st;
    bool same = fstatat(aside, base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                may_go(st, h.id, false, held.names + h.target, h.target_id);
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

void complete_held(void)
{
    if (!held.count)
        return;
    bool durable = true;
#ifndef BRELK_NO_FLUSH
    int dir = current_target_dir();
    durable = dir >= 0 && syncfs(dir) == 0;
#endif
    for (unsigned i = 0; i < held.count; ++i) {
        const held_deletion &h = held.list[i];
        const char *path = held.names + h.path;
        // Without the flush the sources stay: a file in two places is not lost.
        DWORD error = durable ? delete_if_unchanged(path, h) : ERROR_WRITE_FAULT;
        if (error) {
            separate(h);
            record_late(path, error);
        }
    }
    held.count = 0;
    held.used = 0;
    release_private_dirs();
    // A batch that failed once may fail again (an I/O error): from here on
    // each deletion completes at once, so no more than one batch's failures
    // ever wait to be offered again.
    if (late_count)
        immediate = true;
}

/* The deletion the last placement's caller asks for: checked now, carried out with its batch. */
static BOOL delete_placed(const char *p)
{
    // Taken off the record first: completing the batch below may need it.
    placement pl = last_placement;
    last_placement.pending = false;
    auto refuse = [&](DWORD error) {
        last_placement = pl;
        settle_placement();
        return fail(error);
    };
    struct stat st;
    if (lstat(p, &st) != 0)
        return fail_errno();  // gone: another run moved it, and the target stays
    if (!may_go(st, pl.source_id, true, pl.target, pl.target_id))
        return refuse(ERROR_FILE_INVALID);
    // Unchanged, change time included: what was foreseen still holds.
    if (!pl.deletable && !may_delete(p, st))
        return refuse(ERROR_ACCESS_DENIED);
    const parent_dir *parent = parent_of(p);
    if (!parent)
        return refuse(from_errno(errno));
    const struct stat &parent_st = parent->st;
    size_t need = strlen(p) + 1 + strlen(pl.target) + 1;
    bool same_dir = parent_st.st_dev == held.dir_dev && parent_st.st_ino == held.dir_ino;
    if (held.count == HELD_MAX || held.used + need > sizeof held.names || (held.count && !same_dir))
        complete_held();
    held.dir_dev = parent_st.st_dev;
    held.dir_ino = parent_st.st_ino;
    held_deletion &h = held.list[held.count++];
    h.path = static_cast<unsigned>(held.used);
    memcpy(held.names + held.used, p, strlen(p) + 1);
    held.used += strlen(p) + 1;
    h.target = static_cast<unsigned>(held.used);
    memcpy(held.names + held.used, pl.target, strlen(pl.target) + 1);
    held.used += strlen(pl.target) + 1;
    h.id = pl.source_id;
    h.target_id = pl.target_id;
    h.linked = pl.linked;

    if (!immediate)
        return TRUE;
    unsigned before = late_count;
    complete_held();
    if (late_count == before)
        return TRUE;
    return fail(late[--late_count].error);
}

extern "C" BOOL DeleteFileA(LPCSTR path)
{
    char p[PATH_MAX];
    // Spelled as the copy was asked for, before its name is looked up anew.
    if (spell_posix(path, p) && renamed_source(p))
        return confirm_renamed();
    if (!to_posix(path, p))
        return FALSE;
    if (last_placement.pending && strcmp(last_placement.source, p) == 0)
        return delete_placed(p);

    settle_all();
    struct stat st;
    if (lstat(p, &st) != 0)
        return fail_errno();
    if (S_ISDIR(st.st_mode))
        return fail(ERROR_ACCESS_DENIED);
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        return fail(ERROR_ACCESS_DENIED);
    return unlink(p) == 0 ? TRUE : fail_errno();
}
