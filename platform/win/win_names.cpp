/*
** Names on Windows: the current directory and directory searches, through
** the system's own full-width names.
**
** The 8-bit ("A") functions show a name that the ANSI code page cannot
** spell by a best-fit look-alike: a directory `ā` reads as `a`, a header
** `ā.h` as `a.h`. The program would then sort a different directory, or
** take one file for another. Here each name is converted without best-fit
** mapping: a current directory that cannot be spelled cannot be read, and
** a file name that cannot be spelled keeps a `?` where the code page has
** no character, which no Windows name holds, so no operation can reach
** another file through it; the file stays where it is and is counted.
*/
#include "platform/win/win_layer.h"

enum { WIDE_PATH = 600 };

/* The name in the ANSI code page; false when any character has no exact equivalent. */
static bool narrow(const WCHAR *wide, char *out, int size)
{
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, out, size, nullptr, &lossy);
    if (n == 0)
        out[0] = '\0';
    return n != 0 && !lossy;
}

extern "C" DWORD WINAPI brelk_GetCurrentDirectoryA(DWORD size, LPSTR buffer)
{
    static WCHAR wide[WIDE_PATH], windows[WIDE_PATH];
    DWORD n = GetCurrentDirectoryW(WIDE_PATH, wide);
    if (n == 0 || n >= WIDE_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    // Wine starts a program whose Unix directory Windows cannot spell in
    // the Windows directory, which is never a package.
    DWORD w = GetWindowsDirectoryW(windows, WIDE_PATH);
    if (w && w < WIDE_PATH && lstrcmpiW(wide, windows) == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    int need = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 0) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    if (static_cast<DWORD>(need) > size)
        return static_cast<DWORD>(need);
    if (!narrow(wide, buffer, static_cast<int>(size))) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    note_read_directory(buffer, wide);
    return static_cast<DWORD>(need - 1);
}

static void narrow_found(const WIN32_FIND_DATAW &w, WIN32_FIND_DATAA *found)
{
    found->dwFileAttributes = w.dwFileAttributes;
    found->ftCreationTime = w.ftCreationTime;
    found->ftLastAccessTime = w.ftLastAccessTime;
    found->ftLastWriteTime = w.ftLastWriteTime;
    found->nFileSizeHigh = w.nFileSizeHigh;
    found->nFileSizeLow = w.nFileSizeLow;
    found->dwReserved0 = w.dwReserved0;
    found->dwReserved1 = w.dwReserved1;
    narrow(w.cFileName, found->cFileName, sizeof found->cFileName);
    narrow(w.cAlternateFileName, found->cAlternateFileName, sizeof found->cAlternateFileName);
}

extern "C" HANDLE WINAPI brelk_FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *found)
{
    static WCHAR wide[WIDE_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, pattern, -1, wide, WIDE_PATH)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    WIN32_FIND_DATAW w;
    HANDLE search = FindFirstFileW(wide, &w);
    if (search != INVALID_HANDLE_VALUE)
        narrow_found(w, found);
    return search;
}

extern "C" BOOL WINAPI brelk_FindNextFileA(HANDLE search, WIN32_FIND_DATAA *found)
{
    WIN32_FIND_DATAW w;
    if (!FindNextFileW(search, &w))
        return FALSE;
    narrow_found(w, found);
    return TRUE;
}
