/*
** The Windows layer's internal header: what its files share, and which
** file holds what.
**
**   move.cpp      one file's move, top-down: CopyFileA in phases
**                 (check_names, open_source, check_target,
**                 move_by_renaming, make_real_copy, note_copy), DeleteFileA
**                 (after a copy, only of the file copied), MoveFileA
**   search.cpp    FindFirstFileA, FindNextFileA; at a listing's end, a file
**                 moved out that a twin now stands beside comes back
**   index.cpp     names without regard to case: one index per directory,
**                 case twins, the start directory's files as listed, each
**                 directory read again at a search's end (index_settle)
**   private.cpp   a run's private directories, the copy's temporary file,
**                 and what dead runs left
**   link.cpp      where a link may lead the run: each name of a path
**                 judged by what it leads to and by the link's owner
**   meta.cpp      what a real copy keeps besides the data: its source's
**                 access (rewritten for Wine's reading of it), times and
**                 attributes
**   dirs.cpp      GetCurrentDirectoryA, SetCurrentDirectoryA, and the start
**                 directory as it was read (CreateDirectoryA is the system's)
**   path.cpp      full paths in the system's full-width spelling, names
**                 without best-fit mapping, what identifies a file, handles
**   errors.cpp    fail(), and errors read alike across calls (the system
**                 keeps the last error)
**   state.cpp     what lives between calls: handoff and cache (below)
**   main.cpp      the entry point
**
** The same concerns bear the same file names in platform/posix/, so that
** the two files of one concern can be read side by side.
**
** One header's move by renaming, call by call (a writable file with one
** name, its directory and the target's already read, the target's name
** known to be free):
**   CopyFileA (move.cpp) forgets the note of the last copy; copy_file runs
**   check_names: full_path of both names (path.cpp; it calls rooted,
**     plain_components, widen, join, same_text there), split of both;
**     judge_dir of both directories (link.cpp: the current directory, and
**     the directory judged last, cost nothing); index_for of both, the
**     source's index_current, twin_of in each (index.cpp);
**   open_source: CreateFileW, id_of (path.cpp), start_replaced (dirs.cpp:
**     is_start; the file's slot shows it is still the one listed),
**     kind_of (link.cpp: final_of_dir, looked up once; is_named, final_of);
**   check_target: nothing to look at (the name is known free);
**   move_by_renaming: rename_source, which calls note_changing for both
**     names (index.cpp) and move_over, then rename_over: one
**     SetFileInformationByHandle;
**   close of the source (path.cpp); note_copy: note_added, note_moved,
**     note_removed (index.cpp), and the note of the last copy (handoff).
**   DeleteFileA (move.cpp): full_path and same_text (path.cpp) find the
**     name in that note; delete_copied has nothing left to do.
** Five files of the layer: move.cpp, path.cpp, dirs.cpp, index.cpp,
** link.cpp; on this path index.cpp reaches path.cpp only through
** kept_index_at (split), kept_index and twin_of (same_text). A real copy
** instead runs make_real_copy: a private directory's temporary file
** (private.cpp: create_temp, release_private) given its source's access
** and times (meta.cpp: copy_access, keep_basic), renamed over the target
** and flushed with its directory; its DeleteFileA opens, compares and
** deletes the source through one handle (delete_copied).
** scripts/layer_calls.sh shows which file calls which; no circle.
*/
#ifndef BRELK_WIN_LAYER_H
#define BRELK_WIN_LAYER_H

#define BRELK_WIN_LAYER  // the real functions are called in the layer
#include "platform/platform.h"

#include <string.h>

enum { WIDE_PATH = 600, SID_MAX = 68 };
static const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/* What tells one file from another, and whether it changed. */
struct file_id {
    BYTE index[16];
    LONGLONG size, written, changed, accessed;
    DWORD attributes, links;
    bool directory;
};

/* ---- Errors (errors.cpp): the system keeps each thread's last error ---- */

BOOL fail(DWORD error);  // sets the error, returns FALSE
bool exists_error(DWORD error);  // a name stands where one was to be made
bool not_found(DWORD error);     // no such file, or no such path

/* ---- Paths, names, identity (path.cpp) ---- */

bool id_of(HANDLE h, file_id *id);
bool same_file(const file_id &a, const file_id &b);
bool unchanged(const file_id &a, const file_id &b);  // same file, same size and time
void close(HANDLE &h);  // closes h, if open (null counts as never opened), and marks it closed
bool widen(LPCSTR in, WCHAR *out);
/* Whether path starts at a root ("C:\\...", "\\...") rather than at the current directory. */
bool rooted(const WCHAR *path);
/*
** The full path of a name; *name points at its last component. A relative
** name that Win32 would resolve to anything but a file under the current
** directory (a drive's current directory, a device, a stream, a trailing
** dot or space) fails with ERROR_INVALID_NAME.
*/
bool full_path(LPCSTR path, WCHAR *out, WCHAR **name);
bool same_text(const WCHAR *a, const WCHAR *b);
HANDLE open_dir(const WCHAR *path, DWORD access, DWORD share);
/* dir, a backslash unless dir ends in one, then name; false when too long. */
bool join(WCHAR *out, const WCHAR *dir, const WCHAR *name);
/* Splits a full path at its name: the directory stays in path, the name in name. */
void split(WCHAR *path, WCHAR *name, WCHAR *name_at);
/* The name in the ANSI code page; false when any character has no exact equivalent. */
bool narrow(const WCHAR *wide, char *out, int size);

/* Under Wine, name in dir spelled through Wine's Unix namespace, where case is kept exactly. */
bool exact_spelling(const WCHAR *dir, const WCHAR *name, WCHAR *out);

/* ---- The name index (index.cpp) ---- */

/* One name of a directory. */
struct slot {
    DWORD hash;  // 0: never used
    DWORD name;  // offset in pool: the exact name, then its folded form
    bool live;
    bool placed;  // put there by this process
    bool shared;  // another name here led to the same file when read: a link, or a second name
    bool seen;    // listed by the last reading of the directory
    bool appeared;  // new in a reading after the first: made by another program (index_current, index_settle)
    // The start directory's files: the file the name led to when read (0: unknown), its size and time.
    LONGLONG id, size, written, changed;
};
struct move_note;  // a file this run moved out of a directory by renaming (index.cpp)

/* The names of one directory. */
struct dir_index {
    dir_index *next;
    WCHAR *dir;   // the folded full path
    WCHAR *path;  // the full path as given
    // The directory, held open: its change and write times, read from the
    // handle alone, tell whether another program changed its names.
    HANDLE handle;
    bool stamped;       // stamp holds those times when its names were last known complete
    LONGLONG stamp[2];
    move_note *moves;  // the files this run moved out by renaming since then
    DWORD move_count, move_size;
    slot *slots;
    DWORD size, used;  // slots; slots ever used, dead ones included
    WCHAR *pool;
    DWORD pool_size, pool_used;
};

/*
** Finds name's folded key: *exact the live slot of exactly that name, and
** whether another live name folds alike (*other one such, if asked for).
*/
bool twin_of(dir_index *x, const WCHAR *name, slot **exact, slot **other = nullptr);
/* The index of dir (a full path), read if need be; nullptr (and the error set) when it cannot be read or kept. */
dir_index *index_for(const WCHAR *dir);
/* Keeps the index of full's directory, if there is one, current with a name added or removed there. */
void note_added(const WCHAR *full, const WCHAR *name_at, bool placed = false);
void note_removed(const WCHAR *full, const WCHAR *name_at);
/* Right before this process adds or removes full's name: what changed there since the last look is not its own. */
void note_changing(const WCHAR *full, const WCHAR *name_at);
/* After this process moved source to target by renaming: the file as it was moved. */
void note_moved(const WCHAR *source, const WCHAR *source_name_at, const WCHAR *target, const WCHAR *target_name_at,
                const file_id &id);

/*
** A name another program made beside one folding alike: the file this run
** moved out that it now stands beside (made before the move, or after it:
** no record tells which), or none, its partner still standing.
*/
struct settled {
    WCHAR twin[MAX_PATH + 1];  // the name that appeared
    bool moved;                // its partner was moved out:
    WCHAR name[MAX_PATH + 1];  // the partner's name in that directory
    WCHAR target[WIDE_PATH];   // where it was moved
    file_id id;                // the file as moved
};
/*
** At the end of a search of dir: the directory is read again (its names
** made or removed by other programs go into its index), and *out gets,
** in memory of the process's heap that grows with them (HeapFree it),
** each name standing beside one folding alike that this run moved out
** since the last settling, with that move, and each name that appeared
** beside a partner still standing. The count.
*/
int index_settle(const WCHAR *dir, settled **out);
/* Brings such a file back to dir: the very file moved, unchanged, to its name if free; true when back (move.cpp). */
bool undo_move(const WCHAR *dir, const settled &s);
/*
** Brings x up to date with names other programs made or removed in its
** directory since they were last known, if the directory's times say any
** were; false (and the error set) when it cannot be read again.
*/
bool index_current(dir_index *x);

/* ---- The current and the start directory (dirs.cpp) ---- */

/* Whether dir is the start directory's path, now naming another directory; exact is source's slot in dir's index. */
bool start_replaced(const WCHAR *dir, const slot *exact, const file_id &source);
/* Whether dir (a full path) is the start directory's path. */
bool is_start(const WCHAR *dir);
/* Whether the start directory's path now names another directory than the one read, or none. */
bool start_moved(void);
/* Whether the current directory is the start directory's path. */
bool in_start(void);

/* ---- Where a link may lead (link.cpp) ---- */

/* Forgets the directories judged and looked up: the current directory was set. */
void forget_judged(void);
/*
** 0 when every link on the way to the directory dir (a full path) may be
** followed for the run to work there, as platform.h says; else
** ERROR_SYMLINK_NOT_SUPPORTED. Names below the current directory are
** judged from it, a path elsewhere from its root.
*/
DWORD judge_dir(const WCHAR *dir);
/* The same for the directory of full, whose last name starts at name_at. */
DWORD judge_dir_of(const WCHAR *full, const WCHAR *name_at);
/*
** What the name full is, opened as opened (links followed): the file it
** names, or a link, reachable as itself (a reparse point) or, under Wine,
** only through what it leads to, which a rename or a deletion would then take.
*/
enum name_kind { PLAIN, LINK_ITSELF, LINK_UNSEEN };
name_kind kind_of(const WCHAR *full, const WCHAR *name_at, HANDLE opened);
/* 0 when the link full may be followed to read target (open with READ_CONTROL); else ERROR_SYMLINK_CLASS_DISABLED. */
DWORD judge_file_link(const WCHAR *full, HANDLE target);
/* A file's rights with the generic ones spelled out. */
DWORD generic_mapped(DWORD mask);

/* ---- Private directories (private.cpp) ---- */

/* Their names, and the shapes that recognise them: private_shape, temp_shape. */
#include "platform/private_names.h"
/* Removes the private directory name in dir if its run is gone; true when it is gone. */
bool recover_one(const WCHAR *dir, const WCHAR *name);
/* Sets the delete disposition on h and closes it; the error, or 0. */
DWORD delete_through(HANDLE &h);
/* Creates the copy's temporary file in a private directory in dir, with the access sa gives; its path goes to temp. */
HANDLE create_temp(const WCHAR *dir, WCHAR *temp, SECURITY_ATTRIBUTES *sa);
/* Removes this copy's private directory, emptied by its copy's rename or deletion. */
void release_private(void);

/* ---- What a real copy keeps (meta.cpp) ---- */

/*
** The access for a real copy of in: its source's list of who may do what,
** rewritten under Wine so that Wine reads it into no more than the
** source's mode. sa->lpSecurityDescriptor stays null where the source has
** no list. False (and the error set) when the source's cannot be read.
*/
bool copy_access(HANDLE in, SECURITY_ATTRIBUTES *sa);
/* Gives out the source's times and attributes; 0, or the error. */
DWORD keep_basic(HANDLE out, const file_id &source);

/* ---- What lives between calls (defined in state.cpp) ---- */

/*
** The note of the last copy, for the deletion of its source to check
** against; any other copy, deletion or move forgets it.
*/
struct copy_note {
    bool pending;       // a copy was made, and no other call came since
    bool moved;         // the source itself was renamed to the target: nothing is left to delete
    bool link;          // the source is a link, or a link leads to it: it stays
    bool in_start;      // the source is in the start directory
    WCHAR source[WIDE_PATH];
    file_id source_id;  // as it was when its copy was made
    WCHAR target[WIDE_PATH];
    file_id target_id;  // the copy
};

/* The start directory as GetCurrentDirectoryA read it. */
struct dir_read_note {
    bool known;             // read, and the directory's identity taken
    char path[WIDE_PATH];   // as GetCurrentDirectoryA returned it
    WCHAR wide[WIDE_PATH];  // the same in full width
    file_id id;             // the directory it named then
};

/* What one call leaves for a later one, as platform.h's contract relies on. */
struct layer_handoff {
    // CopyFileA (move.cpp: note_copy) -> the DeleteFileA of its source (delete_copied).
    copy_note last_copy;
    // offered: none on this layer. A name the search offers that the code
    // page cannot spell keeps a `?` (search.cpp), which full_path refuses
    // (ERROR_INVALID_NAME) when a copy is asked of it, so FindNextFileA
    // leaves CopyFileA nothing to check.
    // GetCurrentDirectoryA (dirs.cpp) -> SetCurrentDirectoryA, which enters
    // the start directory again only while its path names this directory;
    // the copies, deletions and searches check the same (is_start, start_moved),
    // and index.cpp lists the start directory's files through it.
    dir_read_note dir_read;
};
extern layer_handoff handoff;

/* This copy's private directory (private.cpp: make_private, release_private). */
struct held_private_dir {
    WCHAR path[WIDE_PATH];
    HANDLE owner;  // its `owner` file, held open sharing nothing but reading; null or INVALID: none
};
struct search_state;  // a search open (search.cpp)

/* The caches and tables that live for the run, by the file that uses them; all start zeroed. */
struct layer_cache {
    // index.cpp: every directory read, newest first
    dir_index *indexes;
    // move.cpp: the directory last flushed, kept open (copies go to one at a time); path empty: none
    HANDLE flushed_dir;
    WCHAR flushed_dir_path[WIDE_PATH];
    // private.cpp: the private directory of the copy being made, and random_name's generator state
    held_private_dir private_dir;
    ULONGLONG random_state;
    // link.cpp: the directory last judged, which every copy of a step goes to (forget_judged: none)
    WCHAR judged_dir[WIDE_PATH];
    // link.cpp: the directory the sources lie in (empty: none) and its final path
    WCHAR final_for[WIDE_PATH], final_path[WIDE_PATH];
    // link.cpp: the user the process runs as, once read
    BYTE runner[SID_MAX];
    bool runner_known;
    // search.cpp: the searches open, a table grown on the heap as needed
    search_state *searches;
    DWORD search_count;  // entries, free ones among them
};
extern layer_cache cache;

#endif
