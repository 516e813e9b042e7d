/*
** Directory search on Windows: FindFirstFileA and FindNextFileA through the
** system's own full-width names, each name converted without best-fit
** mapping (path.cpp: narrow). A file name that the ANSI code page cannot
** spell keeps a `?` where the code page has no character, which no Windows
** name holds, so no operation can reach another file through it; the file
** stays where it is and is counted. A search through the package's path
** fails once that path names another directory.
*/
#include "platform/win/layer.h"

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
    DWORD error = GetLastError();
    // Listed through the package's path, which may name another directory
    // by now: what was listed there is not the package's, nor is its
    // having nothing (ERROR_PATH_NOT_FOUND, as the copies say).
    if (!rooted(wide) && in_start() && start_moved()) {
        if (search != INVALID_HANDLE_VALUE)
            FindClose(search);
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (search != INVALID_HANDLE_VALUE)
        narrow_found(w, found);
    SetLastError(error);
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
