/*
** What the POSIX layer's files share: the Win32 error code, paths in both
** spellings, and the two kinds of pending work (an unsettled placement and
** held deletions) that every operation completes before it acts, so that
** no caller can tell them from immediate ones.
*/
#ifndef BRELK_POSIX_FS_H
#define BRELK_POSIX_FS_H

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/platform.h"

/* ---- Errors and paths (posix_path.cpp) ---- */

DWORD from_errno(int e);
BOOL fail(DWORD code);  // sets the error, returns FALSE
BOOL fail_errno(void);

/* A Win32 path in POSIX spelling; false (and the error set) when it cannot be. */
bool to_posix(LPCSTR path, char out[PATH_MAX]);
/* The same, with the lstat of what it names; missing is 0 when it exists, else the errno of the lookup. */
bool to_posix_stat(LPCSTR path, char out[PATH_MAX], struct stat &st, int &missing, bool copy_target = false);
/* The same without looking any name up. */
bool spell_posix(LPCSTR path, char out[PATH_MAX]);

/* Splits a POSIX path in place: "name" gives ".", "/name" gives "/". */
const char *split_path(char *path, const char **dir);

/* What identifies a file and tells whether it changed. */
struct identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
};
identity identity_of(const struct stat &st);
bool same_file(const identity &a, const identity &b);
bool unchanged(const identity &a, const identity &b);  // same file, same size and times

/* Whether this process could unlink path (st is its lstat) and rename it away. */
bool may_delete(const char *path, const struct stat &st);

/* The directory a path lies in, as last looked up; forgotten, with the name index, when the current directory is set. */
struct parent_dir {
    bool valid;
    bool writable;
    struct stat st;
    char path[PATH_MAX];
};
const parent_dir *parent_of(const char *path);
void forget_parents(void);

/* Records a name this run created in a directory, for lookups without regard to case. */
void note_name(dev_t dev, ino_t ino, const char *name);
void note_created(const char *path);

/* ---- The name index: names without regard to ASCII case (posix_index.cpp) ---- */

bool same_folded(const char *a, const char *b);
/*
** Rewrites name to the existing entry of dirfd (st its fstat) it matches
** without regard to case, the first in byte order, and gives its lstat; false if none.
*/
bool index_find_variant(int dirfd, const struct stat &st, char *name, struct stat &found);
/*
** Whether the directory dir (st its stat) holds another entry whose name
** differs from name only in ASCII letter case, including one another process
** made after the directory was read.
*/
bool index_find_twin(const char *dir, const struct stat &st, const char *name);
/* After this layer's own change in dir: an unwatched index takes the directory's new times. */
void index_restamp(const char *dir, dev_t dev, ino_t ino);
/* Whether the directory (dev, ino) has an index, and it lists no name that matches name without regard to case. */
bool index_lists_none(dev_t dev, ino_t ino, const char *name);
/* Keeps a directory's index current with the names this layer adds and removes there. */
void index_added(dev_t dev, ino_t ino, const char *name);
void index_removed(dev_t dev, ino_t ino, const char *name);
/* Forgets every index; each directory is read again when next needed. */
void index_forget_all(void);

/* ---- Placement (posix_copy.cpp) ---- */

/*
** The last placement, until the deletion of its source settles it. A
** placement by renaming, or onto a target that already was a second name of
** its source, that is not followed by that deletion is made into two
** independent files, as a copy leaves them.
*/
struct placement {
    bool pending;
    bool renamed;         // the source was renamed to the target
    bool linked;          // the target already was a second name of the source
    bool deletable;       // the source's deletion was already foreseen to be allowed
    char source[PATH_MAX];
    char source_spelled[PATH_MAX];  // as the copy was asked for, before names were looked up
    struct {
        dev_t dev;
        ino_t ino;
    } source_dir;
    identity source_id;   // as it was when placed
    identity target_id;   // the file placed at the target
    int target_dir;       // borrowed from the copy's open target directory
    char target[NAME_MAX + 1];
};
extern placement last_placement;

/* Completes the last placement as a copy when no deletion of its source followed. */
void settle_placement(void);
/* The deletion of a source placed by renaming, named as spelled: it only confirms that nothing stands there. */
bool renamed_source(const char *spelled);
BOOL confirm_renamed(void);
int open_target_dir(const char *name);
/* The open target directory's descriptor and stat when path names it (as opened or as spelled), else -1. */
int target_dir_for(const char *path, struct stat &st);
void close_target_dir(void);
int current_target_dir(void);


/* ---- Deletion and durability (posix_delete.cpp) ---- */

void complete_held(void);
bool held_pending(void);
/* Whether a held deletion in directory (dev, ino) might remove a name there. */
bool held_in(dev_t dev, ino_t ino);

/*
** A deletion that failed after its caller was told it succeeded: the file
** is still in place. The search hands such names out again at its end, and
** from then on deletions complete at once, so their outcome is the caller's.
*/
bool take_late_failure(dev_t dev, ino_t ino, char *name, size_t size);
void set_immediate_deletions(bool on);

/* Completes everything pending; every operation but a copy's own deletion starts here. */
void settle_all(void);

/* ---- Private directories and leftovers (posix_private.cpp) ---- */

/* This run's private directory in the open directory dir, made and locked on first use; -1 (errno) if it cannot be. */
int private_dir(int dir);
/* A fresh name for a temporary file inside a private directory; no pattern of the run matches it. */
void private_name(char *out, size_t size, const char *suffix);
/* Removes this run's private directories that hold nothing more, and lets go of all of them. */
void release_private_dirs(void);

/*
** Renames path (named base in directory dir, identified by dev and ino)
** into this run's private directory there, after recording the identity of
** the file that was copied. Returns the descriptor of the directory the
** aside now lies in, or -1 (errno).
*/
int set_aside(const char *path, const char *dir, dev_t dev, ino_t ino, const char *base, const identity &copied);
/* An aside that can neither go nor go back stays: every later search of its directory names it. */
void keep_aside(int aside_dir, const char *base);

/* Deals with dead runs' private directories in the open directory dir, once per directory. */
void recover_leftovers(int dir);

/*
** The names that stay in directory (dev, ino), from *cursor on: asides, by
** their own names, and private directories this run cannot read, as
** "NAME/pattern". refusal gets the error a copy of the name fails with.
*/
bool next_stranded(dev_t dev, ino_t ino, unsigned *cursor, const char *pattern, char *name, size_t size,
                   DWORD *refusal);
/* The name a search yielded last for one that stays ("": none); a copy or move of it fails with refusal. */
void offer_stranded(const char *name, DWORD refusal);
/* That refusal when win32_path names the name offered last, else 0. */
DWORD refusal_of_offered(const char *win32_path);

/* ---- What a real copy keeps besides the data (posix_meta.cpp) ---- */

/*
** Gives out, a new copy of in (described by st), in's owner and group
** where the process may set them, extended attributes and ACLs where the
** file system takes them, mode and times. A copy never gains rights: the
** setuid and setgid bits go where the owner cannot be kept, and the group
** bits shrink to the owning group's where an ACL cannot be kept. False
** (errno) only when mode or times cannot be set.
*/
bool keep_metadata(int in, const struct stat &st, int out);

#endif
