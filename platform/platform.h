/*
** The one door between the installer's routines and the operating system.
**
** The routines call the platform by its Win32 names. On Windows this header
** is the platform's own. Elsewhere it declares the small subset the routines
** use, written from what they need of it; platform/posix/ supplies it, and
** the tests link the same routines against doubles of it instead.
*/
#ifndef BRELK_PLATFORM_H
#define BRELK_PLATFORM_H

/*
** What each file operation promises beyond Win32's own, on both builds (the
** Windows layer keeps it in platform/win/win_files.cpp, the POSIX layer in
** platform/posix/; tests/contract/ holds both to it):
**
** CopyFileA(from, to, fail)
**   - Never shows a half-written target: the data goes to a temporary file
**     no other run can name, created exclusively ("N.tmp" in a private
**     directory beside the target that the run holds: the POSIX layer's
**     locked, see platform/posix/posix_private.cpp; the Windows layer's
**     with its "owner" open sharing only reading), and takes the target's name only
**     when complete. A file this run did not create is never removed as a
**     temporary one. A file replaced at the target gives way only to data
**     already on stable storage.
**   - May instead move the source, in one rename, where it foresees that
**     the deletion will follow and succeed (both layers: a writable file
**     with one name on the target's file system). At every instant the file
**     is then at one name or the other; the deletion only confirms, and
**     fails with ERROR_FILE_INVALID, touching nothing, when another file has
**     been put at the source's name meanwhile. Should no deletion follow,
**     the source's name gets a real copy back.
**   - Records what it copied (the file and, from before it was read, its
**     size and modification time) for the deletion that follows; a file that
**     changed while it was read is never deleted after it.
**   - ERROR_DUP_NAME: the source's directory holds another entry whose name
**     differs from the source's only in letter case (folded as the layer's
**     own lookups fold it). Neither twin moves while both stand there.
**   - ERROR_CANT_RESOLVE_FILENAME: the source's name stands there but is a
**     link that leads to no file. ERROR_FILE_NOT_FOUND only where the name
**     itself no longer exists.
** DeleteFileA(from), right after a CopyFileA of from
**   - Deletes it only once its copy's data and name are on stable storage.
**   - Deletes it only if it is still the very file that was copied,
**     unchanged, and its copy still stands at the target; otherwise it stays
**     and the deletion fails with ERROR_FILE_INVALID. A layer may accept
**     the deletion and carry it out later: a change in between is then
**     noticed when it is carried out, and the changed file is never deleted.
**   - ERROR_SHARING_VIOLATION: the file is open elsewhere without sharing
**     its deletion (the Windows layer: open elsewhere at all, when it was
**     copied). ERROR_ACCESS_DENIED for a read-only file, as on Win32.
** SetCurrentDirectoryA(p), p exactly the path GetCurrentDirectoryA last returned
**   - Fails with ERROR_PATH_NOT_FOUND, leaving the current directory as it
**     was, when p now names another directory than the one that was read.
*/

#ifdef _WIN32
#include <windows.h>

/*
** The current directory and searches go through the full-width names, so
** that no best-fit look-alike stands in for a name (platform/win/win_names.cpp);
** copies, deletions, moves and re-entering the start directory go through
** the layer that keeps the contract below (platform/win/win_files.cpp).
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
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_WRITE_FAULT 29u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_DUP_NAME 52u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_DUP_NAME 52u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_DISK_FULL 112u
#define ERROR_INVALID_NAME 123u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_FILE_INVALID 1006u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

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
