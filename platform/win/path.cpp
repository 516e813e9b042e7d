/*
** Paths and names on Windows: full paths in the system's own full-width
** spelling, names converted without best-fit mapping, what identifies a
** file, handles opened and closed, and a name spelled through Wine's Unix
** namespace.
**
** The 8-bit ("A") functions show a name that the ANSI code page cannot
** spell by a best-fit look-alike: a directory `ā` reads as `a`, a header
** `ā.h` as `a.h`. The program would then sort a different directory, or
** take one file for another. Here each name is converted without best-fit
** mapping: a current directory that cannot be spelled cannot be read, and
** a file name that cannot be spelled is never taken for another's
** (search.cpp).
*/
#include "platform/win/layer.h"

/*
** Read from the open file alone: GetFileInformationByHandle, and so
** FileIdInfo, also ask Wine's mount manager for the volume's serial number,
** a round trip of several server requests on every call. The file's index
** comes from NtQueryInformationFile (looked up at run time, so that the
** image imports nothing more); without it, from the older call. The volume
** is left out: every comparison is of files that the same path or the
** same directory led to, and a change also compares size and time.
*/
typedef LONG(WINAPI *query_file_fn)(HANDLE, void *, void *, ULONG, int);
static const query_file_fn query_file = reinterpret_cast<query_file_fn>(
    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));

bool id_of(HANDLE h, file_id *id)
{
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return false;
    *id = {};
    struct {
        void *status;
        ULONG_PTR information;
    } io;
    LARGE_INTEGER internal;  // FILE_INTERNAL_INFORMATION
    enum { FILE_INTERNAL_INFORMATION_CLASS = 6 };
    if (query_file && query_file(h, &io, &internal, sizeof internal, FILE_INTERNAL_INFORMATION_CLASS) == 0) {
        CopyMemory(id->index, &internal, sizeof internal);
    } else {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info))
            return false;
        CopyMemory(id->index, &info.nFileIndexLow, sizeof info.nFileIndexLow);
        CopyMemory(id->index + 4, &info.nFileIndexHigh, sizeof info.nFileIndexHigh);
    }
    id->size = standard.EndOfFile.QuadPart;
    id->written = basic.LastWriteTime.QuadPart;
    id->changed = basic.ChangeTime.QuadPart;
    id->accessed = basic.LastAccessTime.QuadPart;
    id->attributes = basic.FileAttributes;
    id->links = standard.NumberOfLinks;
    id->directory = standard.Directory != FALSE;
    return true;
}

bool same_file(const file_id &a, const file_id &b)
{
    return memcmp(a.index, b.index, sizeof a.index) == 0;
}

bool unchanged(const file_id &a, const file_id &b)
{
    return same_file(a, b) && a.size == b.size && a.written == b.written;
}

void close(HANDLE &h)
{
    if (h && h != INVALID_HANDLE_VALUE)  // null: a field never opened
        CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
}

bool widen(LPCSTR in, WCHAR *out)
{
    return MultiByteToWideChar(CP_ACP, 0, in, -1, out, WIDE_PATH) != 0;
}

bool rooted(const WCHAR *path)
{
    return path[0] == L'\\' || path[0] == L'/' || (path[0] && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'));
}

/*
** Whether each component of a relative path is a plain Windows name: no
** character Win32 reads as a drive, a stream, a wildcard or a separator
** of its own, no trailing dot or space (which Win32 drops), not "." or
** "..". A name a search listed that is not plain (a Unix name under Wine:
** "c:x.h", "x.h.") would be read as another file's path.
*/
static bool plain_components(const WCHAR *path)
{
    const WCHAR *start = path;
    for (const WCHAR *c = path;; ++c) {
        if (*c == L'\\' || !*c) {
            WCHAR last = c > start ? c[-1] : 0;
            if (c == start || last == L'.' || last == L' ')
                return false;  // empty, ".", "..", or a trailing dot or space
            if (!*c)
                return true;
            start = c + 1;
        } else if (*c < 32 || *c == L'<' || *c == L'>' || *c == L':' || *c == L'"' || *c == L'/' ||
                   *c == L'|' || *c == L'?' || *c == L'*') {
            return false;
        }
    }
}

/*
** The full path of a name; *name points at its last component. A relative
** path is taken as names of files under the current directory and nothing
** else: one Win32 would resolve elsewhere (a drive's current directory, a
** device such as con.h or nul.lib, a stream) fails with ERROR_INVALID_NAME.
*/
bool full_path(LPCSTR path, WCHAR *out, WCHAR **name)
{
    WCHAR wide[WIDE_PATH], here[WIDE_PATH], expected[WIDE_PATH];
    if (!widen(path, wide)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    bool relative = !rooted(wide);
    if (relative && !plain_components(wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    DWORD n = GetFullPathNameW(wide, WIDE_PATH, out, name);
    if (n == 0 || n >= WIDE_PATH) {
        SetLastError(n ? ERROR_FILENAME_EXCED_RANGE : GetLastError());
        return false;
    }
    // A device has no name in a directory; any other resolution but "here\\path" is another file's.
    DWORD h = GetCurrentDirectoryW(WIDE_PATH, here);
    if (!*name || (relative && (h == 0 || h >= WIDE_PATH || !join(expected, here, wide) || !same_text(out, expected)))) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

bool same_text(const WCHAR *a, const WCHAR *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

HANDLE open_dir(const WCHAR *path, DWORD access, DWORD share)
{
    return CreateFileW(path, access, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

/* dir, a backslash unless dir ends in one, then name; false when too long. */
bool join(WCHAR *out, const WCHAR *dir, const WCHAR *name)
{
    int n = lstrlenW(dir);
    if (n + lstrlenW(name) + 2 > WIDE_PATH)
        return false;
    wsprintfW(out, L"%s%s%s", dir, n && dir[n - 1] == L'\\' ? L"" : L"\\", name);
    return true;
}

/* Splits a full path at its name: the directory stays in path, the name in name. */
void split(WCHAR *path, WCHAR *name, WCHAR *name_at)
{
    lstrcpyW(name, name_at);
    // The root keeps its backslash: "C:\".
    name_at[name_at - path > 3 || name_at[-2] != L':' ? -1 : 0] = 0;
}

/* The name in the ANSI code page; false when any character has no exact equivalent. */
bool narrow(const WCHAR *wide, char *out, int size)
{
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, out, size, nullptr, &lossy);
    if (n == 0)
        out[0] = '\0';
    return n != 0 && !lossy;
}

/*
** Under Wine, name in dir (a full path) as Wine's own Unix namespace spells
** it, for the system's "\\??\\" prefix ("unix\\tmp\\..."): the name is then
** taken exactly as spelled, never resolved to an existing one that differs
** only in case (as Win32's spelling of it, and Wine's spelling of it in
** Unix, would be). False where there is no such namespace, or no such
** spelling.
*/
typedef char *(CDECL *unix_name_fn)(LPCWSTR);
static const unix_name_fn unix_name = reinterpret_cast<unix_name_fn>(
    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));

bool exact_spelling(const WCHAR *dir, const WCHAR *name, WCHAR *out)
{
    char *spelled = unix_name ? unix_name(dir) : nullptr;
    if (!spelled)
        return false;
    WCHAR unix_dir[WIDE_PATH];
    lstrcpyW(unix_dir, L"unix");
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, spelled, -1, unix_dir + 4, WIDE_PATH - 4);
    HeapFree(GetProcessHeap(), 0, spelled);
    for (WCHAR *c = unix_dir; n && *c; ++c)
        if (*c == L'/')
            *c = L'\\';
    return n != 0 && join(out, unix_dir, name);
}
