/*
** The current directory on Windows: GetCurrentDirectoryA, which notes the
** start directory as it read it (handoff.dir_read), and
** SetCurrentDirectoryA, which enters that directory again only while its
** path still names the directory that was read; whether a path is the
** start directory's, and whether that path now names another directory.
** CreateDirectoryA is the system's own on Windows (platform.h leaves it
** as it is); only the POSIX layer writes one.
**
** A current directory the ANSI code page cannot spell exactly is not read
** (path.cpp: narrow), so the program never sorts a look-alike directory.
*/
#include "platform/win/layer.h"

static void note_read_directory(LPCSTR path, const WCHAR *wide)
{
    dir_read_note &dir_read = handoff.dir_read;
    dir_read.known = false;
    if (lstrlenA(path) >= WIDE_PATH || lstrlenW(wide) >= WIDE_PATH)
        return;
    HANDLE d = open_dir(wide, FILE_READ_ATTRIBUTES, SHARE_ALL);
    dir_read.known = d != INVALID_HANDLE_VALUE && id_of(d, &dir_read.id);
    close(d);
    lstrcpyA(dir_read.path, path);
    lstrcpyW(dir_read.wide, wide);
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

extern "C" BOOL WINAPI brelk_SetCurrentDirectoryA(LPCSTR path)
{
    const dir_read_note &dir_read = handoff.dir_read;
    forget_judged();  // a relative name may now mean another directory
    if (!dir_read.known || lstrcmpA(path, dir_read.path) != 0)
        return SetCurrentDirectoryA(path);
    // Held without delete sharing while it is entered, so that it cannot
    // be renamed away between the check and the change.
    WCHAR wide[WIDE_PATH];
    if (!widen(path, wide))
        return fail(ERROR_PATH_NOT_FOUND);
    HANDLE d = open_dir(wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (d == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
        d = open_dir(wide, FILE_READ_ATTRIBUTES, SHARE_ALL);
    if (d == INVALID_HANDLE_VALUE)
        return FALSE;
    file_id now;
    BOOL ok = id_of(d, &now) && same_file(now, dir_read.id) ? SetCurrentDirectoryA(path) : fail(ERROR_PATH_NOT_FOUND);
    close(d);
    return ok;
}

/*
** Whether dir is the start directory's path, now naming another directory
** (the package renamed away and another put there during a step): nothing
** is then taken from it, so the run names what it could not place. A file
** with one name, opened through the path as the very file the directory
** read listed under that name, unchanged (its size and times too, so that
** a number reused by a new file elsewhere does not pass, nor the file
** itself moved into a directory put at the path: a rename changes its
** change time), shows that the path leads there still; any other is
** checked by opening the path anew.
*/
bool start_replaced(const WCHAR *dir, const slot *exact, const file_id &source)
{
    if (!is_start(dir))
        return false;
    if (exact && exact->id && source.links == 1 && memcmp(&exact->id, source.index, sizeof exact->id) == 0 &&
        exact->size == source.size && exact->written == source.written && exact->changed == source.changed)
        return false;
    return start_moved();
}

bool is_start(const WCHAR *dir)
{
    const dir_read_note &dir_read = handoff.dir_read;
    return dir_read.known && lstrcmpiW(dir, dir_read.wide) == 0;
}

bool start_moved(void)
{
    const dir_read_note &dir_read = handoff.dir_read;
    HANDLE d = open_dir(dir_read.wide, FILE_READ_ATTRIBUTES, SHARE_ALL);
    file_id now;
    bool same = d != INVALID_HANDLE_VALUE && id_of(d, &now) && same_file(now, dir_read.id);
    close(d);
    return !same;
}

bool in_start(void)
{
    WCHAR here[WIDE_PATH];
    DWORD n = GetCurrentDirectoryW(WIDE_PATH, here);
    return n && n < WIDE_PATH && is_start(here);
}
