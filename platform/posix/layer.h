/*
** The POSIX layer's internal header: what its files share, and which file
** holds what. (Its one public call beyond platform.h, for the entry point
** and the tests, is in command_line.h.)
**
**   move.cpp      one file's move, top-down: CopyFileA in phases (a move by
**                 renaming, or a real copy made durable), DeleteFileA (after
**                 a copy, only of the file copied), MoveFileA
**   search.cpp    FindFirstFileA, FindNextFileA, FindClose; hands the name
**                 it offered last to the copy of it
**   index.cpp     names without regard to ASCII case: one index per
**                 directory, its watch, case twins (the fold:
**                 platform/fold.h)
**   private.cpp   a run's private directories, asides, the names that stay,
**                 and what dead runs left
**   link.cpp      where a symbolic link may lead the run: paths walked one
**                 name at a time, each link judged by its owner
**   meta.cpp      what a real copy keeps besides the data
**   dirs.cpp      GetCurrentDirectoryA, SetCurrentDirectoryA (the start
**                 directory as it was read), CreateDirectoryA
**   errors.cpp    the thread's last error, fail(), errno to Win32 codes
**   path.cpp      Win32 paths in POSIX spelling (names looked up without
**                 regard to case), the copies' open target directory, the
**                 directory a source lies in
**   state.cpp     what stays between calls: handoff and cache (below)
**   text.cpp, ui.cpp, sync.cpp, main.cpp
**                 text, the command line and message box, locks, the entry
**
** The same concerns bear the same file names in platform/win/, so that the
** two files of one concern can be read side by side. Calls go one way:
** move, search and dirs call the others; path calls index, link and
** private; no file calls back into one that calls it (scripts/layer_calls.sh).
**
** Each call finishes or refuses its own work before it returns. What stays
** between calls is named below: the hand-offs platform.h relies on
** (handoff), the run's caches and tables (cache), and the thread's last
** error.
**
** One header's move by renaming, call by call (scripts/move_files.sh
** counts them: 21 calls of the layer in four files, 11 of them from one file
** to another):
**   CopyFileA, copy_file (move.cpp), in phases:
**   check_names   the name is not one a search offered for a file that
**                 stays (handoff.offered); both names spelled in POSIX
**                 (path.cpp: spell_posix) and looked up, a missing target
**                 without asking where its directory's index lists nothing
**                 like it (path.cpp: look_up, resolve; index.cpp:
**                 index_lists_none); the source's directory held (link.cpp:
**                 open_parent; the current one: nothing opened) and its
**                 stat (path.cpp: parent_of, once a directory); no case twin
**                 beside the source (index.cpp: index_find_twin, which
**                 first takes the names the directory's watch reported)
**   open_source   a plain file: nothing to open, nothing read
**   check_target  the target's directory, held open from the first copy
**                 into it (path.cpp: open_target_dir; that first copy also
**                 recovers what dead runs left there, private.cpp)
**   move_by_renaming   one exclusive rename (move.cpp: place_by_rename)
**   make_real_copy     nothing: the file moved
**   note_copy     both names in their indexes (index.cpp: index_moved) and
**                 the move in handoff.last_copy
**   DeleteFileA (move.cpp) then finds its name in handoff.last_copy
**   (path.cpp: spell_posix; platform/fold.h: same_folded) and has nothing
**   left to do.
*/
#ifndef BRELK_POSIX_LAYER_H
#define BRELK_POSIX_LAYER_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/fold.h"  // same_folded, the ASCII case fold both layers and the installer share
#include "platform/platform.h"
#include "platform/private_names.h"  // a private directory's name: PRIVATE_CHARS

#include <string>
#include <unordered_set>
#include <vector>

/* What identifies a file and tells whether it changed (path.cpp). */
struct identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
};

/* ---- What stays between calls (defined in state.cpp) ---- */

/*
** The thread's last error (errors.cpp): GetLastError reads it, fail() and
** SetLastError set it.
*/
extern thread_local DWORD last_error;

/* The note of the last copy: what was copied, and how. */
struct copy_note {
    enum { NONE, MOVED, COPIED } kind;  // MOVED: renamed to the target, the source's name gone
    char source[PATH_MAX];              // the source's path, as looked up
    char source_spelled[PATH_MAX];      // as the copy was asked for, before names were looked up
    identity source_id;                 // as it was before it was read (a second name: as found)
    identity target_id;                 // the file placed at the target
    char target[NAME_MAX + 1];          // its name in the target directory
};

/*
** The hand-offs between calls that platform.h's contract relies on: what
** one call leaves for the next. Each is a record, not work: every call has
** finished its own when it returns.
*/
struct layer_handoff {
    /* CopyFileA -> the DeleteFileA of its source that follows (move.cpp). */
    copy_note last_copy;
    /*
    ** FindFirstFileA, FindNextFileA -> the CopyFileA or MoveFileA of the name
    ** (search.cpp -> move.cpp): a name the search yielded for a file that
    ** stays elsewhere (an aside, an unreadable private directory; "": none),
    ** and the error a copy or move of it fails with.
    */
    struct {
        char name[PATH_MAX];
        DWORD refusal;
    } offered;
    /*
    ** GetCurrentDirectoryA -> SetCurrentDirectoryA of the same path
    ** (dirs.cpp): the directory read, by path ("": none) and identity.
    */
    struct {
        char path[PATH_MAX];
        dev_t dev;
        ino_t ino;
    } dir_read;
};
extern layer_handoff handoff;

/* The directory a path lies in, as last looked up (path.cpp). */
struct parent_dir {
    bool valid;
    bool writable;
    struct stat st;
    char path[PATH_MAX];
};

struct dir_index;  // one directory's names by their folded form (index.cpp)

/*
** A file this run moved out of a directory by renaming when no watch could
** tell whether a case twin stood beside it at that instant: looked at
** again when the directory's search ends (index_settle).
*/
struct unverified_move {
    dev_t dev;  // the directory it left
    ino_t ino;
    std::string name;
    dev_t to_dev;  // the directory it went to
    ino_t to_ino;
    std::string to_name;
    identity id;  // the file, as it stood there after the move
    std::string twin;  // at settling: the name folding alike that stands where it was
};

/* This run's private directory in one directory it works in (private.cpp). */
struct private_dir_entry {
    bool used;
    dev_t dev;  // the directory it lies in
    ino_t ino;
    int parent;   // that directory, held open
    int fd;       // the private directory, locked
    int aside;    // its aside/ subdirectory, or -1
    int records;  // its record file, or -1
    char name[PRIVATE_CHARS + 1];
};

/* A name that stays: yielded by every search of its directory, refused by copies (private.cpp). */
struct kept_name {
    dev_t dev;  // the directory the name belongs to
    ino_t ino;
    bool unreadable;               // a private directory that could not be read, not an aside
    char private_dir[PRIVATE_CHARS + 1];  // the private directory it is in (or is)
    char name[NAME_MAX + 1];
};

/* A directory already searched for what dead runs left, held open (private.cpp). */
struct recovered_dir {
    int fd = -1;  // held, so that no other directory can take its identity meanwhile
    dev_t dev;
    ino_t ino;
};
enum { RECOVERED_MAX = 8 };

/*
** Every cache and table that lives for the run, by the file that uses it.
** Each can be rebuilt from the file systems, except kept (the only mention
** of names that stay) and what is held open or locked.
*/
struct layer_cache {
    /* index.cpp */
    dir_index *indexes = nullptr;  // the name indexes, one a directory, a list
    int notify_fd = -1;            // one inotify instance for every watched directory; -2 when none can be had
    bool indexes_freed_at_exit = false;  // index_forget_all is registered to run at exit
    struct {
        bool armed = false;          // a name found without a twin is about to leave
        int watch = -1;              // the watch that can vouch for its leaving; -1: none can
        char name[NAME_MAX + 1];     // that name
        bool left = false;           // the kernel reported it gone from the directory
        bool lost = false;           // events were lost before that, or the watch went
        bool twin_came_first = false;  // a twin of it was reported made before it left
    } leaving;  // between a source's twin check and the end of its copy
    std::vector<unverified_move> unverified;  // moves no watch vouched for, until their search ends
    std::unordered_set<std::string> placed;   // "dev:ino:name" of each file this run placed

    /* path.cpp */
    struct {
        int fd = -1;               // the copies' target directory, held open, or -1
        char name[PATH_MAX];       // its path, as looked up
        char spelled[PATH_MAX];    // as the caller spelled it, before names were looked up
        struct stat st;
    } target_dir;
    parent_dir parent;  // the directory the last source looked at lies in

    /* move.cpp */
    struct {
        bool valid;
        dev_t dev;     // the file system flushed last (syncfs)
        time_t before; // files changed in an earlier second are on stable storage
    } last_flush;

    /* private.cpp */
    std::vector<private_dir_entry> privates;  // one a directory the run works in; grows, never full
    std::vector<kept_name> kept;              // names that stay, in the order found
    std::unordered_set<std::string> kept_keys;  // each kept name once, at a constant cost
    unsigned kept_count = 0;                  // kept.size(), for the searches' cursors
    unsigned searches_open = 0;               // private directories stay while a search is open
    recovered_dir recovered[RECOVERED_MAX];   // directories searched for leftovers, a ring
    unsigned recovered_next = 0;              // the ring's next slot
    unsigned temp_sequence = 0;               // the last temporary file's number ("N.tmp")
    struct {
        bool known;  // the file system dev refuses an exclusive rename (asked once)
        dev_t dev;
    } no_exclusive;

    /* ui.cpp */
    std::string command_line;  // what GetCommandLineA returns, made from argv
};
extern layer_cache cache;

/*
** The one reading of a directory: each(name) for every entry of the open
** directory fd but "." and "..", until each returns false; fd is closed.
** True only when the listing was read to its end.
*/
template <typename F>
bool list_dir(int fd, F each)
{
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && !each(e->d_name)) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
}

/* The same for the directory that name, relative to dirfd, leads to. */
template <typename F>
bool list_dir_at(int dirfd, const char *name, F each)
{
    return list_dir(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC), each);
}

/* ---- Errors (errors.cpp) ---- */

/* The errno of a link the run may not follow (link.cpp); no errno of the system's. */
enum { E_LINK_REFUSED = 0x7f00 };

DWORD from_errno(int e);
/* The code of a directory that could not be opened: a link refused there, or none there, says so. */
DWORD dir_error(int e);
BOOL fail(DWORD code);  // sets the error, returns FALSE
BOOL fail_errno(void);

/* ---- Paths, names, identity (path.cpp) ---- */

/* A Win32 path in POSIX spelling, looked up; false (and the error set) when it cannot be spelled. */
bool to_posix(LPCSTR path, char out[PATH_MAX]);
/* The same without looking any name up. */
bool spell_posix(LPCSTR path, char out[PATH_MAX]);
/*
** Looks a POSIX path up in place: a name missing as spelled is rewritten
** to the existing one it matches without regard to case. 0 with st its
** lstat, else the errno of the lookup. copy_target: a copy's target, taken
** as missing without asking where the open target directory's index lists
** nothing like it.
*/
int look_up(char path[PATH_MAX], struct stat &st, bool copy_target = false);

/*
** The copies' target directory, held open (cache.target_dir): opened as
** name (spelled by the caller as spelled), with st its stat; -1 (errno) if
** it cannot be. target_dir_for gives its descriptor and stat when path
** names it, else -1. Forgotten when the current directory is set.
*/
int open_target_dir(const char *name, const char *spelled, struct stat &st);
int target_dir_for(const char *path, struct stat &st);
int current_target_dir(void);
void forget_target_dir(void);

/* Splits a POSIX path in place: "name" gives ".", "/name" gives "/". */
inline const char *split_path(char *path, const char **dir)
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

/* Whether a file is the one identified, and whether it changed. */
inline identity identity_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}
inline bool same_file(const identity &a, const identity &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}
inline bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
/* The same file, with the same size and times. */
inline bool unchanged(const identity &a, const identity &b)
{
    return same_file(a, b) && a.size == b.size && same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}


/* The directory a path lies in, as last looked up (cache.parent). */
const parent_dir *parent_of(const char *path);
/* Forgets what was looked up in directories: the parent, every name index. */
void forget_lookups(void);

/* Records a name this run created at path, for lookups without regard to case. */
void note_created(const char *path);

/* ---- Where a link may lead (link.cpp) ---- */

/*
** Opens what path leads to, relative to the directory at (or absolute),
** following a symbolic link on the way only where platform.h allows it:
** want_dir, a directory the run works in (opened O_RDONLY | O_DIRECTORY),
** else a regular file it reads (O_RDONLY). st gets its fstat. -1 with errno
** otherwise: E_LINK_REFUSED for a link refused, EINVAL for a file that is
** not a regular one (st tells what it is).
*/
int open_followed(int at, const char *path, bool want_dir, struct stat &st);
/*
** The directory path lies in, opened by open_followed, with base the name
** in it; AT_FDCWD for a bare name. -1 with errno if it cannot be; the caller
** lets go of it with close_parent.
*/
int open_parent(const char *path, const char **base);
inline void close_parent(int dir)
{
    if (dir >= 0)
        close(dir);
}

/* ---- The name index: names without regard to ASCII case (index.cpp) ---- */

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
/*
** After the name last found without a twin was renamed out of its
** directory (moved, or set aside): what the kernel's watch tells of a twin
** made there before it left (between the check and the rename), which must
** not stay behind alone. CANNOT_TELL where no watch vouches for the whole
** span: none could be had, events were lost, or the watch went.
*/
enum leave_outcome { LEFT_ALONE, TWIN_CAME_FIRST, CANNOT_TELL };
leave_outcome index_left(void);
/* Whether the open directory dirfd now holds a name other than name that folds alike; true when it cannot be read. */
bool index_twin_stands(int dirfd, const char *name);
/* Records a move no watch vouched for (cache.unverified); false when memory runs out. */
bool index_unverified(const unverified_move &m);
/*
** At the end of a search of the open directory dirfd (dev, ino): reads it
** once and moves to out each of its unverified moves beside whose name a
** name folding alike now stands (with that name in .twin); the others are
** vouched for by that reading and forgotten.
*/
void index_settle(int dirfd, dev_t dev, ino_t ino, std::vector<unverified_move> &out);
/*
** Brings such a file back to dirfd (dir_st its stat) from the copies'
** target directory: only the very file moved, unchanged, and only to its
** name if that is still free; true when back (move.cpp).
*/
bool undo_unverified(int dirfd, const struct stat &dir_st, const unverified_move &m);
/* The key of a file this run placed (cache.placed): its directory and name. */
inline std::string placed_key(const struct stat &dir, const char *name)
{
    return std::to_string(dir.st_dev) + ":" + std::to_string(dir.st_ino) + ":" + name;
}
/* Whether the directory (dev, ino) has an index, and it lists no name that matches name without regard to case. */
bool index_lists_none(dev_t dev, ino_t ino, const char *name);
/* Keeps a directory's index current with the names this layer adds there. */
void index_added(dev_t dev, ino_t ino, const char *name);
/*
** After this layer renamed from_name in the directory from_st to to_name
** in the directory to_st: the name goes from the first index and comes
** into the second.
*/
void index_moved(const struct stat &from_st, const char *from_name, const struct stat &to_st, const char *to_name);
/* Forgets every index; each directory is read again when next needed (its watch stays). */
void index_forget_all(void);

/* ---- Private directories and leftovers (private.cpp) ---- */

/* This run's private directory in the open directory dir, made and locked on first use; -1 (errno) if it cannot be. */
int private_dir(int dir);
/* A fresh name for a temporary file inside a private directory; no pattern of the run matches it. */
void temp_name(char *out, size_t size, const char *suffix);
/*
** Removes this run's private directories that hold nothing more, and lets
** go of all of them; while a search is open, only once the last one closes.
*/
void release_private_dirs(void);
/* A search opened (true) or closed (false). */
void private_dirs_searching(bool open);

/*
** Renames base in the open directory dir (AT_FDCWD: the current one;
** identified by dev and ino) into this run's private directory there, after
** recording the identity of the file that was copied. Returns the
** descriptor of the directory the aside now lies in, or -1 (errno).
*/
int set_aside(int dir, dev_t dev, ino_t ino, const char *base, const identity &copied);
/* An aside that can neither go nor go back stays: every later search of its directory names it. */
void keep_aside(int aside_dir, const char *base);

/* Deals with dead runs' private directories in the open directory dir, once per directory. */
void recover_leftovers(int dir);

/*
** The names that stay in directory dirfd (dev, ino), from *cursor on, each
** while it still stands: asides, by their own names, and private
** directories this run cannot read, as "NAME/pattern". refusal gets the
** error a copy of the name fails with.
*/
bool next_kept_name(int dirfd, dev_t dev, ino_t ino, unsigned *cursor, const char *pattern, char *name, size_t size,
                    DWORD *refusal);

/* ---- What a real copy keeps besides the data (meta.cpp) ---- */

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
