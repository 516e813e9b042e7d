/*
** Private directories on Windows: what a run leaves for a later one, and
** how that run deals with it.
**
** A copy is written in a private directory made for it beside its target:
** `.brelk-install-` and 32 hexadecimal digits, holding `owner` (fixed text
** naming the directory) and the copy as `N.tmp`, named as the POSIX
** program names them (platform/private_names.h), so that either program
** recognises what the other left. The run holds `owner` open
** sharing nothing but reading for as long as the directory stands: the
** system closes that handle when the process ends, however it ends, so an
** `owner` that can be opened sharing nothing belongs to a run that is gone
** (no process ID is trusted). The next run that reads the directory removes
** such a private directory with its `N.tmp` files; anything else in it, and
** any directory whose owner text is not its own, stays untouched.
*/
#include "platform/win/layer.h"

/* Sets the delete disposition on h and closes it; the error, or 0. */
DWORD delete_through(HANDLE &h)
{
    FILE_DISPOSITION_INFO disposition = {TRUE};
    DWORD error = SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)
                      ? 0
                      : GetLastError();
    close(h);
    return error;
}

/* Removes the private directory name in dir if its run is gone; true when it is gone. */
bool recover_one(const WCHAR *dir, const WCHAR *name)
{
    WCHAR path[WIDE_PATH], inner[WIDE_PATH];
    if (!join(path, dir, name) || !join(inner, path, owner_file<WCHAR>.text))
        return false;
    HANDLE owner = CreateFileW(inner, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (owner == INVALID_HANDLE_VALUE)
        return false;  // its run holds it, or it is not ours
    char want[OWNER_TEXT_SIZE], got[OWNER_TEXT_SIZE];
    DWORD n = 0, length = static_cast<DWORD>(owner_text(name, want));
    if (!ReadFile(owner, got, sizeof got, &n, nullptr) || n != length || memcmp(got, want, n) != 0) {
        close(owner);
        return false;
    }
    bool kept = false;
    WCHAR pattern[WIDE_PATH];
    WIN32_FIND_DATAW found;
    HANDLE search = join(pattern, path, L"*") ? FindFirstFileW(pattern, &found) : INVALID_HANDLE_VALUE;
    if (search == INVALID_HANDLE_VALUE) {
        close(owner);
        return false;
    }
    do {
        const WCHAR *entry = found.cFileName;
        if (same_text(entry, L".") || same_text(entry, L"..") || same_text(entry, owner_file<WCHAR>.text))
            continue;
        if (!temp_shape(entry) || !join(inner, path, entry) || !DeleteFileW(inner))
            kept = true;  // not of a run's making: left alone, and with it the directory
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (kept) {
        close(owner);
        return false;
    }
    delete_through(owner);
    return RemoveDirectoryW(path) != FALSE;
}

/* This copy's private directory, while it is written. */
static struct {
    WCHAR path[WIDE_PATH];
    HANDLE owner = INVALID_HANDLE_VALUE;
} own;

/* A fresh private directory's name in out. */
static void random_name(WCHAR *out)
{
    // Distinct enough to rarely meet a name in use; CreateDirectoryW makes it this run's alone.
    static ULONGLONG state;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state += static_cast<ULONGLONG>(now.QuadPart) ^ (static_cast<ULONGLONG>(GetCurrentProcessId()) << 32) ^
             GetTickCount() ^ reinterpret_cast<ULONG_PTR>(&now);
    unsigned char random[PRIVATE_TOKEN_BYTES];
    for (int half = 0; half < 2; ++half) {
        ULONGLONG z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (int i = 0; i < 8; ++i)
            random[half * 8 + i] = static_cast<unsigned char>(z >> (8 * i));
    }
    private_dir_name(out, random);
}

/* Makes and holds a private directory in dir. */
static bool make_private(const WCHAR *dir)
{
    WCHAR name[PRIVATE_CHARS + 1], owner_path[WIDE_PATH];
    for (int attempt = 0;; ++attempt) {
        random_name(name);
        if (!join(own.path, dir, name)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        if (CreateDirectoryW(own.path, nullptr))
            break;
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 10)
            return false;
    }
    char text[OWNER_TEXT_SIZE];
    DWORD put = 0, length = static_cast<DWORD>(owner_text(name, text));
    if (join(owner_path, own.path, owner_file<WCHAR>.text))
        own.owner = CreateFileW(owner_path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (own.owner != INVALID_HANDLE_VALUE && WriteFile(own.owner, text, length, &put, nullptr) && put == length)
        return true;
    DWORD error = GetLastError();
    if (own.owner != INVALID_HANDLE_VALUE)
        delete_through(own.owner);
    RemoveDirectoryW(own.path);
    SetLastError(error);
    return false;
}

/* Removes this copy's private directory, emptied by its copy's rename or deletion. */
void release_private(void)
{
    if (own.owner == INVALID_HANDLE_VALUE)
        return;
    delete_through(own.owner);
    RemoveDirectoryW(own.path);  // refused when something stayed in it: the next run deals with that
}

/* Creates the copy's temporary file in a private directory in dir, with the access sa gives; its path goes to temp. */
HANDLE create_temp(const WCHAR *dir, WCHAR *temp, SECURITY_ATTRIBUTES *sa)
{
    if (!make_private(dir))
        return INVALID_HANDLE_VALUE;
    HANDLE h = join(temp, own.path, L"1.tmp")
                   ? CreateFileW(temp, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_DELETE, sa,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)
                   : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        release_private();
        SetLastError(error);
    }
    return h;
}
