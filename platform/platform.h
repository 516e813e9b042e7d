/*
** The one door between the installer's routines and the operating system.
**
** The routines call the platform by its Win32 names. On Windows this header
** is the system's own, with seven calls renamed to the Windows layer's
** (below). Elsewhere it declares the small subset the routines use, written
** from what they need of it; platform/posix/ supplies it, and the tests link
** the same routines against doubles of it instead.
*/
#ifndef BRELK_PLATFORM_H
#define BRELK_PLATFORM_H

/*
** What the installer needs of each call beyond Win32's own, one outcome per
** case, on both builds (the Windows layer keeps it in platform/win/, the
** POSIX layer in platform/posix/, each file of one named as its twin's;
** tests/contract/ asserts each outcome). Every call finishes or refuses its
** own work before it returns: no later call completes, undoes or reports
** it. Relative names mean the directory last entered by
** SetCurrentDirectoryA.
**
** FindFirstFileA(pattern), FindNextFileA, FindClose
**   - List each entry of the directory whose long name matches the pattern
**     (platform/wildcard.cpp), once, with its attributes: a directory as
**     FILE_ATTRIBUTE_DIRECTORY, a file that may not be written as
**     FILE_ATTRIBUTE_READONLY; a name that stands but leads to no file (a
**     dangling link, a loop) is listed as a file.
**   - Besides, names that stand for something this process cannot move
**     and must not call moved: on POSIX, a file a run left set aside in its
**     private directory there (listed by its own name), and a dead run's
**     private directory this process cannot read (listed as
**     "<its name>/<the pattern>", a name no file has). A copy of such a name
**     fails: ERROR_FILE_INVALID for the aside, ERROR_ACCESS_DENIED for the
**     unreadable directory.
**   - When the listing ends, the directory is read once more: each file
**     a CopyFileA moved out of it by renaming, whose leaving no change
**     watch vouched for (Windows: every one), and beside whose name a name
**     differing only in ASCII letter case now stands, is renamed back
**     (only the very file moved, unchanged, to its name if free), and both
**     names are listed, so that their copies are refused (ERROR_DUP_NAME).
**   - The end: ERROR_NO_MORE_FILES; no match at all: ERROR_FILE_NOT_FOUND.
** CopyFileA(from, to, fail)
**   - Refused, nothing touched: ERROR_DUP_NAME when from's directory holds
**     another entry whose name differs from from's only in ASCII letter
**     case, whenever it appeared (neither twin moves while both stand), or
**     when to names a file this process placed under another spelling;
**     ERROR_CANT_RESOLVE_FILENAME when from stands but leads to no file;
**     ERROR_FILE_NOT_FOUND only where the name itself does not exist;
**     ERROR_INVALID_NAME (the Windows layer) when a relative name would be
**     read as anything but a file under the current directory (a drive's
**     current directory, a device, a stream, a trailing dot or space).
**   - A name that is a symbolic link is copied by what it leads to. The
**     Windows layer, which reaches a link only through the file it leads
**     to, gives such a name, and one that a link beside it leads to, a
**     real copy and leaves both standing: their deletion fails with
**     ERROR_TOO_MANY_LINKS.
**   - A regular file with one name that may be written, on the target's
**     file system, is moved: renamed to the target in one step, so that at
**     every instant it is at one name or the other. On return from's name
**     is gone.
**   - Any other file gets a real copy, which never grants anyone more
**     access than its source: its data go to a temporary file no
**     other run can name, created exclusively ("N.tmp" in the run's own
**     private directory beside the target, which it holds for as long as it
**     lives: the POSIX layer by a lock, see platform/posix/private.cpp;
**     the Windows layer by its "owner" file open sharing only reading), which
**     takes the target's name only when complete. On return the copy's data and name are on stable
**     storage, and from is untouched. A file this run did not create is
**     never removed as a temporary one.
**   - A file replaced at the target gives way only to data already on
**     stable storage.
**   - A target that already is a second name of from counts as its copy.
** DeleteFileA(from), right after a CopyFileA of from
**   - After a move: succeeds, touching nothing; the source's name went
**     with the file, and a file put at that name since is a new one that
**     no call touches.
**   - After a real copy: deletes from only if it is still the very file
**     that was copied, unchanged, and its copy still stands at the target;
**     otherwise it stays and the deletion fails with ERROR_FILE_INVALID
**     (ERROR_FILE_NOT_FOUND if the name is gone). ERROR_ACCESS_DENIED for a
**     read-only file, as on Win32; ERROR_SHARING_VIOLATION for a file open
**     elsewhere at all, so that no writer's later bytes go with it (the
**     POSIX layer: where the file system grants leases and the run owns
**     the file or may take leases, as root may).
** MoveFileA(from, to)
**   - A rename and nothing else, never a copy: fails where to exists, and
**     across volumes (ERROR_NOT_SAME_DEVICE), touching nothing; the caller
**     then makes the copy (CopyFileA, DeleteFileA), which keeps what a real
**     copy keeps.
** SetCurrentDirectoryA(p), p exactly the path GetCurrentDirectoryA last returned
**   - Fails with ERROR_PATH_NOT_FOUND, leaving the current directory as it
**     was, when p now names another directory than the one that was read.
**   - Once entered, relative names mean that directory: the POSIX layer
**     keeps working in it wherever it is renamed to; the Windows layer
**     names files through its path, and once that path names another
**     directory its searches, copies and deletions there fail with
**     ERROR_PATH_NOT_FOUND, never as if the files were gone.
** Links, in every call that names a file by a path
**   - A link is followed only where the run goes nowhere the link's owner
**     could not go: the run follows a symbolic link (on Windows also a
**     junction or any other name-surrogate reparse point) when the link
**     belongs to the user the process runs as, or when its owner could,
**     with that user's own rights, reach what it leads to and there write
**     (a directory the call works in: INCLUDE, LIB, a search's, the
**     directory of a source or of a target) or read (a file whose data a
**     copy reads). Every link on the way is judged, its owner for all that
**     follows it; a link a call deletes or renames is not followed: the
**     link itself goes.
**   - Could write or read: judged conservatively, and refused where it
**     cannot be told. POSIX: the link's owner (the lstat of the link,
**     opened with O_NOFOLLOW in the directory already open) against the
**     mode bits of each directory searched after it and of the end: owner
**     bits for its owner; else the group bits where the group database
**     lists the user in the file's group, otherwise the group and other
**     bits both; any access ACL refuses all but the owner; a sticky
**     directory is writable to its owner only; root may go anywhere. What
**     is judged is what stays open and is used. Windows: a name is a link
**     where the final path of what it opens is not its directory's
**     followed by the name; its owner is the one the system reports for
**     the link opened as a reparse point, judged against the DACL where
**     the path ends (adding and removing files in a directory, reading a
**     file; traversing needs no right), a grant counting only to that SID
**     or to Everyone and every deny counting.
**   - Where a link's owner cannot be seen (Wine opens what a link leads to
**     even when asked for the link itself), the link counts as the
**     runner's only where nobody but the runner, SYSTEM or the
**     administrators could have put it there: they own its directory and
**     alone may add to it. Nor can such a link be renamed or deleted there
**     without what it leads to: MoveFileA and DeleteFileA refuse it with
**     ERROR_NOT_SUPPORTED (after its copy, ERROR_TOO_MANY_LINKS, above), so
**     that the link stays.
**   - Otherwise the call is refused, touching nothing:
**     ERROR_SYMLINK_NOT_SUPPORTED when the link leads to a directory (the
**     message: "INCLUDE is a link of another user's"),
**     ERROR_SYMLINK_CLASS_DISABLED when it leads to a file ("a link of
**     another user's").
** Errors
**   - Each failure's code says what happened, or, on POSIX, is
**     ERROR_POSIX_ERRNO_BASE plus the errno where Win32 has no code of the
**     same meaning; no code stands for "no error" or for "try otherwise".
** Hand-offs: what one call leaves for a later one (each layer's handoff,
** declared field by field in its layer.h, defined in its state.cpp)
**   - Records, never work: the later call reads one to decide, and finishes
**     nothing for the earlier one.
**   - The note of the last copy (handoff.last_copy): a CopyFileA that
**     succeeds notes what it did, moved or copied; the DeleteFileA of the
**     same source that follows reads it (above). Every CopyFileA, DeleteFileA
**     and MoveFileA forgets the note it finds, so only the deletion right
**     after its copy can use it; after a failed copy a deletion deletes as
**     Win32's does. Searches and directory calls leave it as it is (the
**     installer makes none between a copy and its deletion). The source is
**     matched by its full path on Windows; on POSIX by its path as looked
**     up, and after a move by that path or as the copy spelled it, letter
**     case aside.
**   - The name a search offered (POSIX: handoff.offered): FindFirstFileA
**     and FindNextFileA note each name they yield that stands for something
**     this process cannot move (above), with the error its copy fails with;
**     a plain entry, the end of a listing and FindClose note none. A
**     CopyFileA or MoveFileA whose source's last name is that name then
**     fails with that error, touching nothing. Windows has no such field:
**     its searches list no such names, and a name the ANSI code page cannot
**     spell comes with a `?`, which a copy, deletion or move refuses as a
**     relative name (ERROR_INVALID_NAME), so no search leaves a copy
**     anything to check.
**   - The directory read (handoff.dir_read): GetCurrentDirectoryA notes the
**     path it returns and the identity of the directory it names; a
**     SetCurrentDirectoryA with exactly that path checks it (above), any
**     other path is entered as Win32 enters it. On POSIX a read that fails
**     forgets the note; on Windows it leaves the earlier one, and there
**     the copies, deletions and searches through that path check the same
**     identity (above: ERROR_PATH_NOT_FOUND once it names another
**     directory).
*/

#ifdef _WIN32
#include <windows.h>

/*
** The current directory and searches go through the full-width names, so
** that no best-fit look-alike stands in for a name (platform/win/path.cpp,
** search.cpp); copies, deletions, moves and re-entering the start directory
** go through the layer that keeps the contract above (platform/win/).
*/
#ifdef __cplusplus
extern "C" {
#endif
DWORD WINAPI brelk_GetCurrentDirectoryA(DWORD size, LPSTR buffer);
HANDLE WINAPI brelk_FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *found);
BOOL WINAPI brelk_FindNextFileA(HANDLE search, WIN32_FIND_DATAA *found);
BOOL WINAPI brelk_SetCurrentDirectoryA(LPCSTR path);
BOOL WINAPI brelk_CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists);
BOOL WINAPI brelk_DeleteFileA(LPCSTR path);
BOOL WINAPI brelk_MoveFileA(LPCSTR from, LPCSTR to);
#ifdef __cplusplus
}
#endif
#ifndef BRELK_WIN_LAYER
#undef GetCurrentDirectory
#undef FindFirstFile
#undef FindNextFile
#undef SetCurrentDirectory
#undef CopyFile
#undef DeleteFile
#undef MoveFile
#define GetCurrentDirectoryA brelk_GetCurrentDirectoryA
#define FindFirstFileA brelk_FindFirstFileA
#define FindNextFileA brelk_FindNextFileA
#define SetCurrentDirectoryA brelk_SetCurrentDirectoryA
#define CopyFileA brelk_CopyFileA
#define DeleteFileA brelk_DeleteFileA
#define MoveFileA brelk_MoveFileA
#endif
#else

#include <pthread.h>
#include <stdint.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef uint16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef void *HANDLE;
typedef struct brelk_instance *HINSTANCE;
typedef struct brelk_window *HWND;

#define WINAPI
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define FILE_ATTRIBUTE_READONLY 0x01u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u

#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_WRITE_FAULT 29u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_DUP_NAME 52u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_DISK_FULL 112u
#define ERROR_INVALID_NAME 123u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_FILE_INVALID 1006u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_TOO_MANY_LINKS 1142u
#define ERROR_SYMLINK_CLASS_DISABLED 1463u
#define ERROR_SYMLINK_NOT_SUPPORTED 1464u
#define ERROR_CANT_RESOLVE_FILENAME 1921u
/*
** An errno with no Win32 code of its meaning: this base plus the errno. Bit
** 29 marks a code as the application's own on Win32, so no system code is
** among them.
*/
#define ERROR_POSIX_ERRNO_BASE 0x20000000u

/* The ANSI code page of POSIX names is UTF-8. */
#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x08u

#define MB_OK 0x00u
#define MB_ICONERROR 0x10u
#define MB_ICONWARNING 0x30u
#define MB_ICONMASK 0xF0u
#define IDOK 1

#define SW_SHOWDEFAULT 10

typedef struct {
    DWORD dwFileAttributes;
    char cFileName[MAX_PATH];
} WIN32_FIND_DATAA;

typedef struct {
    pthread_mutex_t mutex;
} CRITICAL_SECTION;

#ifdef __cplusplus
extern "C" {
#endif

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);
BOOL CreateDirectoryA(LPCSTR path, void *security);
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *found);
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA *found);
BOOL FindClose(HANDLE search);
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists);
BOOL DeleteFileA(LPCSTR path);
BOOL MoveFileA(LPCSTR from, LPCSTR to);
DWORD GetLastError(void);
void SetLastError(DWORD code);
LPSTR GetCommandLineA(void);
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int size, LPWSTR wide, int wide_size);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style);
void InitializeCriticalSection(CRITICAL_SECTION *lock);
void EnterCriticalSection(CRITICAL_SECTION *lock);
void LeaveCriticalSection(CRITICAL_SECTION *lock);
void DeleteCriticalSection(CRITICAL_SECTION *lock);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif /* BRELK_PLATFORM_H */
