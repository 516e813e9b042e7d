/*
** What the Windows layer's files share, and which file holds what:
**
**   move.cpp      one file's move, top-down: CopyFileA (a move by renaming,
**                 or a real copy made durable), DeleteFileA (after a copy,
**                 only of the file copied), MoveFileA; the note of the last
**                 copy, the directory last flushed
**   path.cpp      errors, full paths in the system's full-width spelling,
**                 what identifies a file, names without best-fit mapping;
**                 GetCurrentDirectoryA, SetCurrentDirectoryA, and the start
**                 directory as it was read
**   index.cpp     names without regard to case: one index per directory,
**                 case twins, the start directory's files as listed, each
**                 directory's watch and what it saw (index_settle)
**   private.cpp   a run's private directories, the copy's temporary file,
**                 and what dead runs left
**   link.cpp      where a link may lead the run: each name of a path
**                 judged by what it leads to and by the link's owner
**   meta.cpp      what a real copy keeps besides the data: its source's
**                 access (rewritten for Wine's reading of it), times and
**                 attributes
**   search.cpp    FindFirstFileA, FindNextFileA; at a listing's end, a file
**                 moved out after a twin appeared beside it comes back
**   main.cpp      the entry point
**
** The same concerns bear the same file names in platform/posix/, so that
** the two files of one concern can be read side by side.
**
** One header's move by renaming: CopyFileA (move.cpp, copy_file, in steps:
** look_up, open_source, try_move) makes full paths of both names, refusing
** a name Win32 would read as another path, and splits off their directories
** (path.cpp: full_path, split), finds the source's and the target's names
** in their directories' indexes, the source's read again if another program
** changed that directory (index.cpp: index_for, index_current, twin_of; the
** first copy from or into a directory reads it, and removes what dead runs
** left there, private.cpp: private_shape, recover_one), opens the source
** and reads what it is and whether its name is a link (path.cpp: id_of,
** start_replaced; link.cpp: kind_of), renames it through its
** handle (move.cpp: move_over, rename_over), and notes both names in the
** indexes (index.cpp: note_changing, note_removed, note_added) and the move
** in the note of the last copy. A real copy (real_copy) gives its temporary
** file the source's access (meta.cpp). The DeleteFileA that follows
** (move.cpp) makes a full path of its name, finds it in that note
** (path.cpp: full_path, same_text) and has nothing left to do.
** scripts/layer_calls.sh shows which file calls which; no circle.
*/
#ifndef BRELK_WIN_LAYER_H
#define BRELK_WIN_LAYER_H

#define BRELK_WIN_LAYER  // the real functions are called in the layer
#include "platform/platform.h"

#include <string.h>

enum { WIDE_PATH = 600 };
static const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/* What tells one file from another, and whether it changed. */
struct file_id {
    BYTE index[16];
    LONGLONG size, written, changed, accessed;
    DWORD attributes, links;
    bool directory;
};

/* ---- Errors, paths, identity (path.cpp) ---- */

bool id_of(HANDLE h, file_id *id);
bool same_file(const file_id &a, const file_id &b);
bool unchanged(const file_id &a, const file_id &b);  // same file, same size and time
BOOL fail(DWORD error);  // sets the error, returns FALSE
void close(HANDLE &h);   // closes h, if open, and marks it closed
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

/* The start directory as GetCurrentDirectoryA read it (path.cpp), which index.cpp also lists the files of. */
struct read_directory {
    bool known;             // read, and the directory's identity taken
    char path[WIDE_PATH];   // as GetCurrentDirectoryA returned it
    WCHAR wide[WIDE_PATH];  // the same in full width
    file_id id;             // the directory it named then
};
extern read_directory read_dir;

/* ---- The name index (index.cpp) ---- */

/* One name of a directory. */
struct slot {
    DWORD hash;  // 0: never used
    DWORD name;  // offset in pool: the exact name, then its folded form
    bool live;
    bool placed;  // put there by this process
    bool shared;  // another name here led to the same file when read: a link, or a second name
    bool seen;    // listed by the last reading of the directory
    bool appeared;  // made by another program, as the directory's watch saw (index_settle)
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
    // Its watch: every name made or removed there since the last settling, in order.
    HANDLE watch, watch_done;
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
** moved out after it appeared (which the index's times could not tell:
** made while the run's own rename was under way), or none, its partner
** still standing.
*/
struct settled {
    WCHAR twin[MAX_PATH + 1];  // the name that appeared
    bool moved;                // its partner was moved out:
    WCHAR name[MAX_PATH + 1];  // the partner's name in that directory
    WCHAR target[WIDE_PATH];   // where it was moved
    file_id id;                // the file as moved
};
enum { SETTLED_MAX = 64 };  // at the end of one search; more stay as they are
/*
** At the end of a search of dir: what the directory's watch saw since the
** last settling (names made or removed by other programs) goes into its
** index, and out gets each name made beside one folding alike, with the
** partner this run moved out after it appeared. The count.
*/
int index_settle(const WCHAR *dir, settled *out, int max);
/* Brings such a file back to dir: the very file moved, unchanged, to its name if free; true when back (move.cpp). */
bool undo_move(const WCHAR *dir, const settled &s);
/*
** Whether dir is the start directory's path, now naming another directory
** (path.cpp); exact is source's slot in dir's index, if any.
*/
bool start_replaced(const WCHAR *dir, const slot *exact, const file_id &source);
/* Whether dir (a full path) is the start directory's path (path.cpp). */
bool is_start(const WCHAR *dir);
/* Whether the start directory's path now names another directory than the one read, or none (path.cpp). */
bool start_moved(void);
/* Whether the current directory is the start directory's path (path.cpp). */
bool in_start(void);
/* Under Wine, name in dir spelled through Wine's Unix namespace, where case is kept exactly (path.cpp). */
bool exact_spelling(const WCHAR *dir, const WCHAR *name, WCHAR *out);
/*
** Brings x up to date with names other programs made or removed in its
** directory since they were last known, if the directory's times say any
** were; false (and the error set) when it cannot be read again.
*/
bool index_current(dir_index *x);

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

#endif
