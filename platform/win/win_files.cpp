/*
** Files on Windows: copies, deletions and moves that keep the contract of
** platform/platform.h, and the start directory entered again only while it
** is still the directory that was read.
**
** The system's CopyFileA and DeleteFileA keep none of it: a copy's data may
** reach the disk after its source's deletion, and DeleteFileA deletes
** whatever file bears the name by then, an editor's new save included. Here
** a writable file with one name is renamed to its target through an open
** handle, writing no data, and its deletion has nothing left to do. Any other is
** copied from an open handle of its source into a private directory's
** temporary file, flushed, renamed over its target through that handle and
** flushed again with its directory before the copy returns; the deletion
** that follows opens the source for deletion sharing nothing, compares it
** with what was copied and deletes through that same handle, so no other
** file can take the name in between. No call finishes another's work.
**
** Every call used exists on Windows Vista and later (SetFileInformationByHandle,
** GetFileInformationByHandleEx and ReOpenFile are the newest), and Wine has them all.
*/
#include "platform/win/win_layer.h"

#include <string.h>

enum { WIDE_PATH = 600 };
static const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

namespace {
/* What tells one file from another, and whether it changed. */
struct file_id {
    BYTE index[16];
    LONGLONG size, written, changed;
    DWORD attributes, links;
    bool directory;
};
}  // namespace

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
static query_file_fn query_file = reinterpret_cast<query_file_fn>(
    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));

static bool id_of(HANDLE h, file_id *id)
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
    id->attributes = basic.FileAttributes;
    id->links = standard.NumberOfLinks;
    id->directory = standard.Directory != FALSE;
    return true;
}

static bool same_file(const file_id &a, const file_id &b)
{
    return memcmp(a.index, b.index, sizeof a.index) == 0;
}

static bool unchanged(const file_id &a, const file_id &b)
{
    return same_file(a, b) && a.size == b.size && a.written == b.written;
}

static BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

static void close(HANDLE &h)
{
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
}

static bool widen(LPCSTR in, WCHAR *out)
{
    return MultiByteToWideChar(CP_ACP, 0, in, -1, out, WIDE_PATH) != 0;
}

/* The full path of a name; *name points at its last component. */
static bool full_path(LPCSTR path, WCHAR *out, WCHAR **name)
{
    WCHAR wide[WIDE_PATH];
    if (!widen(path, wide)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    DWORD n = GetFullPathNameW(wide, WIDE_PATH, out, name);
    if (n == 0 || n >= WIDE_PATH || !*name) {
        SetLastError(n ? ERROR_FILENAME_EXCED_RANGE : GetLastError());
        return false;
    }
    return true;
}

static bool same_text(const WCHAR *a, const WCHAR *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static HANDLE open_dir(const WCHAR *path, DWORD access, DWORD share)
{
    return CreateFileW(path, access, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

static void *grow(void *block, SIZE_T size)
{
    HANDLE heap = GetProcessHeap();
    return block ? HeapReAlloc(heap, 0, block, size) : HeapAlloc(heap, 0, size);
}

/* ---- Names without regard to case, one index a directory ---------------- */

/*
** The names of a directory, read once and then kept current with what this
** process adds and removes there, keyed by the name folded as Windows folds
** it. On a case-sensitive disk (Wine's) two entries can fold alike, and
** copying either would land both on one name: such case twins stay.
*/
namespace {
struct slot {
    DWORD hash;  // 0: never used
    DWORD name;  // offset in pool: the exact name, then its folded form
    bool live;
    bool placed;  // put there by this process
    // The start directory's files: the file the name led to when read (0: unknown), its size and time.
    LONGLONG id, size, written, changed;
};
struct dir_index {
    dir_index *next;
    WCHAR *dir;  // the folded full path
    slot *slots;
    DWORD size, used;  // slots; slots ever used, dead ones included
    WCHAR *pool;
    DWORD pool_size, pool_used;
};
}  // namespace

static dir_index *indexes;

static int fold(const WCHAR *name, WCHAR *out)
{
    int n = 0;
    while (name[n] && n < MAX_PATH)
        ++n;
    if (n && !LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, name, n, out, MAX_PATH))
        for (int i = 0; i < n; ++i)
            out[i] = name[i];
    out[n] = 0;
    return n;
}

static DWORD hash_of(const WCHAR *folded)
{
    DWORD h = 2166136261u;
    for (; *folded; ++folded)
        h = (h ^ *folded) * 16777619u;
    return h ? h : 1;
}

static bool insert(dir_index *x, DWORD hash, DWORD name)
{
    if ((x->used + 1) * 2 > x->size) {
        DWORD size = x->size ? x->size * 2 : 64;
        slot *slots = static_cast<slot *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size * sizeof(slot)));
        if (!slots)
            return false;
        DWORD used = 0;
        for (DWORD i = 0; i < x->size; ++i)
            if (x->slots[i].live) {
                DWORD at = x->slots[i].hash & (size - 1);
                while (slots[at].hash)
                    at = (at + 1) & (size - 1);
                slots[at] = x->slots[i];
                ++used;
            }
        if (x->slots)
            HeapFree(GetProcessHeap(), 0, x->slots);
        x->slots = slots;
        x->size = size;
        x->used = used;
    }
    DWORD at = hash & (x->size - 1);
    while (x->slots[at].hash)
        at = (at + 1) & (x->size - 1);
    x->slots[at] = {hash, name, true, false, 0, 0, 0, 0};
    ++x->used;
    return true;
}

/*
** Finds name's folded key: *exact the live slot of exactly that name, and
** whether another live name folds alike (*other one such, if asked for).
*/
static bool twin_of(dir_index *x, const WCHAR *name, slot **exact, slot **other = nullptr)
{
    WCHAR folded[MAX_PATH + 1];
    fold(name, folded);
    DWORD hash = hash_of(folded);
    bool twin = false;
    *exact = nullptr;
    if (other)
        *other = nullptr;
    if (!x->size)
        return false;
    for (DWORD at = hash & (x->size - 1); x->slots[at].hash; at = (at + 1) & (x->size - 1)) {
        slot &s = x->slots[at];
        const WCHAR *stored = x->pool + s.name;
        int length = lstrlenW(stored);
        if (!s.live || s.hash != hash || !same_text(stored + length + 1, folded))
            continue;
        if (same_text(stored, name)) {
            *exact = &s;
        } else {
            twin = true;
            if (other && (!*other || s.placed))
                *other = &s;
        }
    }
    return twin;
}

static bool add_name(dir_index *x, const WCHAR *name, bool placed = false)
{
    slot *exact;
    twin_of(x, name, &exact);
    if (exact) {
        exact->placed |= placed;
        exact->id = 0;  // a file put there since: what it is was not read
        return true;
    }
    WCHAR folded[MAX_PATH + 1];
    int n = fold(name, folded);
    DWORD need = x->pool_used + 2 * static_cast<DWORD>(n + 1);
    if (need > x->pool_size) {
        DWORD size = x->pool_size ? x->pool_size : 4096;
        while (size < need)
            size *= 2;
        WCHAR *pool = static_cast<WCHAR *>(grow(x->pool, size * sizeof(WCHAR)));
        if (!pool)
            return false;
        x->pool = pool;
        x->pool_size = size;
    }
    DWORD at = x->pool_used;
    lstrcpyW(x->pool + at, name);
    lstrcpyW(x->pool + at + n + 1, folded);
    x->pool_used = need;
    if (!insert(x, hash_of(folded), at))
        return false;
    if (placed)
        twin_of(x, name, &exact), exact->placed = true;
    return true;
}

static void remove_name(dir_index *x, const WCHAR *name)
{
    slot *exact;
    twin_of(x, name, &exact);
    if (exact)
        exact->live = false;
}

/* The index of dir (a full path), or nullptr when it is not kept. */
static dir_index *index_of(const WCHAR *dir)
{
    WCHAR folded[WIDE_PATH];
    int n = 0;
    while (dir[n] && n < WIDE_PATH - 1)
        ++n;
    if (n && !LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, dir, n, folded, WIDE_PATH - 1))
        return nullptr;
    folded[n] = 0;
    for (dir_index *x = indexes; x; x = x->next)
        if (same_text(x->dir, folded))
            return x;
    return nullptr;
}

/* ---- Private directories: what a run leaves for a later one -------------- */

/*
** A copy is written in a private directory made for it beside its target:
** `.brelk-install-` and 32 hexadecimal digits, holding `owner` (fixed text
** naming the directory) and the copy as `N.tmp`. The run holds `owner` open
** sharing nothing but reading for as long as the directory stands: the
** system closes that handle when the process ends, however it ends, so an
** `owner` that can be opened sharing nothing belongs to a run that is gone
** (no process ID is trusted). The next run that reads the directory removes
** such a private directory with its `N.tmp` files; anything else in it, and
** any directory whose owner text is not its own, stays untouched.
*/
static const WCHAR private_prefix[] = L".brelk-install-";
enum { PREFIX_CHARS = 15, TOKEN_HEX = 32, PRIVATE_CHARS = PREFIX_CHARS + TOKEN_HEX };

static void owner_text(const WCHAR *name, char *out)
{
    // The same text as the POSIX layer's, so either build recognises it.
    char narrow_name[PRIVATE_CHARS + 1];
    int i = 0;
    for (; name[i] && i < PRIVATE_CHARS; ++i)
        narrow_name[i] = static_cast<char>(name[i]);
    narrow_name[i] = 0;
    wsprintfA(out, "brelk-install private directory %s\n", narrow_name);
}

static bool private_shape(const WCHAR *name)
{
    for (int i = 0; i < PREFIX_CHARS; ++i)
        if (name[i] != private_prefix[i])
            return false;
    int n = PREFIX_CHARS;
    for (; name[n]; ++n)
        if (!((name[n] >= L'0' && name[n] <= L'9') || (name[n] >= L'a' && name[n] <= L'f')))
            return false;
    return n == PRIVATE_CHARS;
}

static bool temp_shape(const WCHAR *name)
{
    const WCHAR *c = name;
    while (*c >= L'0' && *c <= L'9')
        ++c;
    return c != name && same_text(c, L".tmp");
}

/* dir, a backslash unless dir ends in one, then name; false when too long. */
static bool join(WCHAR *out, const WCHAR *dir, const WCHAR *name)
{
    int n = lstrlenW(dir);
    if (n + lstrlenW(name) + 2 > WIDE_PATH)
        return false;
    wsprintfW(out, L"%s%s%s", dir, n && dir[n - 1] == L'\\' ? L"" : L"\\", name);
    return true;
}

/* Sets the delete disposition on h and closes it; the error, or 0. */
static DWORD delete_through(HANDLE &h)
{
    FILE_DISPOSITION_INFO disposition = {TRUE};
    DWORD error = SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)
                      ? 0
                      : GetLastError();
    close(h);
    return error;
}

/* Removes the private directory name in dir if its run is gone; true when it is gone. */
static bool recover_one(const WCHAR *dir, const WCHAR *name)
{
    WCHAR path[WIDE_PATH], inner[WIDE_PATH];
    if (!join(path, dir, name) || !join(inner, path, L"owner"))
        return false;
    HANDLE owner = CreateFileW(inner, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (owner == INVALID_HANDLE_VALUE)
        return false;  // its run holds it, or it is not ours
    char want[96], got[96];
    owner_text(name, want);
    DWORD n = 0;
    if (!ReadFile(owner, got, sizeof got, &n, nullptr) || n != static_cast<DWORD>(lstrlenA(want)) ||
        memcmp(got, want, n) != 0) {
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
        if (same_text(entry, L".") || same_text(entry, L"..") || same_text(entry, L"owner"))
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

static void token(WCHAR *out)
{
    // Distinct enough to rarely meet a name in use; CreateDirectoryW makes it this run's alone.
    static ULONGLONG state;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state += static_cast<ULONGLONG>(now.QuadPart) ^ (static_cast<ULONGLONG>(GetCurrentProcessId()) << 32) ^
             GetTickCount() ^ reinterpret_cast<ULONG_PTR>(&now);
    for (int half = 0; half < 2; ++half) {
        ULONGLONG z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (int i = 0; i < 16; ++i)
            out[half * 16 + i] = L"0123456789abcdef"[(z >> (4 * i)) & 15];
    }
    out[TOKEN_HEX] = 0;
}

/* Makes and holds a private directory in dir. */
static bool make_private(const WCHAR *dir)
{
    WCHAR name[PRIVATE_CHARS + 1], owner_path[WIDE_PATH];
    lstrcpyW(name, private_prefix);
    for (int attempt = 0;; ++attempt) {
        token(name + PREFIX_CHARS);
        if (!join(own.path, dir, name)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        if (CreateDirectoryW(own.path, nullptr))
            break;
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 10)
            return false;
    }
    char text[96];
    owner_text(name, text);
    DWORD put = 0, length = static_cast<DWORD>(lstrlenA(text));
    if (join(owner_path, own.path, L"owner"))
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
static void release_private(void)
{
    if (own.owner == INVALID_HANDLE_VALUE)
        return;
    delete_through(own.owner);
    RemoveDirectoryW(own.path);  // refused when something stayed in it: the next run deals with that
}

static void note_start_ids(dir_index *x, const WCHAR *dir);

/* Reads dir into a new index, dealing with what dead runs left there; nullptr (and the error set) when it cannot be read or kept. */
static dir_index *read_index(const WCHAR *dir)
{
    dir_index *x = static_cast<dir_index *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(dir_index)));
    WCHAR pattern[WIDE_PATH];
    if (!x || !join(pattern, dir, L"*")) {
        SetLastError(x ? ERROR_FILENAME_EXCED_RANGE : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;  // x leaks only with the process's memory exhausted
    }
    enum { LEFT_MAX = 8 };  // more wait for a later run
    WCHAR left[LEFT_MAX][PRIVATE_CHARS + 1];
    int lefts = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    bool ok = search != INVALID_HANDLE_VALUE;
    while (ok) {
        const WCHAR *name = found.cFileName;
        if (!same_text(name, L".") && !same_text(name, L".."))
            ok = add_name(x, name);
        if (private_shape(name) && lefts < LEFT_MAX)
            lstrcpyW(left[lefts++], name);
        if (ok && !FindNextFileW(search, &found)) {
            ok = GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
    }
    DWORD error = ok ? 0 : GetLastError();
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    x->dir = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, WIDE_PATH * sizeof(WCHAR)));
    if (!ok || !x->dir) {
        HeapFree(GetProcessHeap(), 0, x->slots);
        HeapFree(GetProcessHeap(), 0, x->pool);
        HeapFree(GetProcessHeap(), 0, x->dir);
        HeapFree(GetProcessHeap(), 0, x);
        // A directory that is not there (a link that leads nowhere among
        // them) is a missing path, never a missing file.
        SetLastError(ok ? ERROR_NOT_ENOUGH_MEMORY : error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
        return nullptr;
    }
    if (!LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, dir, lstrlenW(dir) + 1, x->dir, WIDE_PATH))
        lstrcpyW(x->dir, dir);
    x->next = indexes;
    indexes = x;
    for (int i = 0; i < lefts; ++i)
        if (recover_one(dir, left[i]))
            remove_name(x, left[i]);
    note_start_ids(x, dir);
    return x;
}

static dir_index *index_for(const WCHAR *dir)
{
    dir_index *x = index_of(dir);
    return x ? x : read_index(dir);
}

/* Splits a full path at its name: the directory stays in path, the name in name. */
static void split(WCHAR *path, WCHAR *name, WCHAR *name_at)
{
    lstrcpyW(name, name_at);
    // The root keeps its backslash: "C:\".
    name_at[name_at - path > 3 || name_at[-2] != L':' ? -1 : 0] = 0;
}

static void note_added(const WCHAR *full, const WCHAR *name_at, bool placed = false)
{
    WCHAR dir[WIDE_PATH], name[MAX_PATH + 1];
    lstrcpyW(dir, full);
    split(dir, name, dir + (name_at - full));
    if (dir_index *x = index_of(dir))
        add_name(x, name, placed);
}

static void note_removed(const WCHAR *full, const WCHAR *name_at)
{
    WCHAR dir[WIDE_PATH], name[MAX_PATH + 1];
    lstrcpyW(dir, full);
    split(dir, name, dir + (name_at - full));
    if (dir_index *x = index_of(dir))
        remove_name(x, name);
}

/* ---- Copies, and the deletions that follow them ------------------------- */

/* The start directory as it was read (win_names.cpp): its path, and the directory it named. */
static struct {
    bool known;
    char path[WIDE_PATH];
    WCHAR wide[WIDE_PATH];
    file_id id;
} read_dir;

namespace {
struct counted_name {  // UNICODE_STRING
    USHORT Length, MaximumLength;
    WCHAR *Buffer;
};
}  // namespace
typedef LONG(WINAPI *query_dir_fn)(HANDLE, HANDLE, void *, void *, void *, void *, ULONG, int, BOOLEAN,
                                    counted_name *, BOOLEAN);
static query_dir_fn query_dir = reinterpret_cast<query_dir_fn>(
    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryDirectoryFile")));

/*
** In the start directory's index, the file each name leads to, read once
** through a handle of the directory that was read (checked by its id, and
** followed by the listing even if renamed meanwhile). Left 0 where that
** cannot be done: every copy from there then checks the start path anew.
*/
static void note_start_ids(dir_index *x, const WCHAR *dir)
{
    if (!query_dir || !read_dir.known || lstrcmpiW(dir, read_dir.wide) != 0)
        return;
    HANDLE d = open_dir(dir, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, SHARE_ALL);
    file_id now;
    if (d == INVALID_HANDLE_VALUE || !id_of(d, &now) || !same_file(now, read_dir.id)) {
        close(d);
        return;
    }
    static union {
        FILE_ID_BOTH_DIR_INFO info;
        BYTE bytes[64 * 1024];
    } found;
    struct {
        void *status;
        ULONG_PTR information;
    } io;
    enum { FILE_ID_BOTH_DIRECTORY_INFORMATION_CLASS = 37 };
    WCHAR name[MAX_PATH + 1];
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        if (query_dir(d, nullptr, nullptr, nullptr, &io, &found, sizeof found, FILE_ID_BOTH_DIRECTORY_INFORMATION_CLASS,
                      FALSE, nullptr, restart) != 0)
            break;  // the end, or an error: names not reached stay unknown
        for (const BYTE *at = found.bytes;;) {
            const FILE_ID_BOTH_DIR_INFO *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(at);
            DWORD length = entry->FileNameLength / sizeof(WCHAR);
            if (length <= MAX_PATH) {
                CopyMemory(name, entry->FileName, length * sizeof(WCHAR));
                name[length] = 0;
                slot *exact;
                twin_of(x, name, &exact);
                if (exact) {
                    exact->id = entry->FileId.QuadPart;
                    exact->size = entry->EndOfFile.QuadPart;
                    exact->written = entry->LastWriteTime.QuadPart;
                    exact->changed = entry->ChangeTime.QuadPart;
                }
            }
            if (!entry->NextEntryOffset)
                break;
            at += entry->NextEntryOffset;
        }
    }
    close(d);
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
static bool start_replaced(const WCHAR *dir, const slot *exact, const file_id &source)
{
    if (!read_dir.known || lstrcmpiW(dir, read_dir.wide) != 0)
        return false;
    if (exact && exact->id && source.links == 1 && memcmp(&exact->id, source.index, sizeof exact->id) == 0 &&
        exact->size == source.size && exact->written == source.written && exact->changed == source.changed)
        return false;
    HANDLE d = open_dir(dir, FILE_READ_ATTRIBUTES, SHARE_ALL);
    file_id now;
    bool same = d != INVALID_HANDLE_VALUE && id_of(d, &now) && same_file(now, read_dir.id);
    close(d);
    return !same;
}

/* A note of the last copy, for the deletion of its source to check against; any other call forgets it. */
static struct {
    bool pending;
    bool moved;  // the source itself was renamed to the target
    WCHAR source[WIDE_PATH];
    file_id source_id;  // as it was when its copy was made
    WCHAR target[WIDE_PATH];
    file_id target_id;  // the copy
} last;

/* The directory last flushed, kept open: copies go to one directory at a time. */
static HANDLE flush_dir = INVALID_HANDLE_VALUE;
static WCHAR flush_dir_path[WIDE_PATH];

/*
** Puts the names in dir on stable storage. Where the system cannot flush a
** directory by itself (no write access to it, or a file system that commits
** names with their files' own flush), the copy's flush did it.
*/
static bool flush_directory(const WCHAR *dir)
{
    if (flush_dir == INVALID_HANDLE_VALUE || !same_text(dir, flush_dir_path)) {
        close(flush_dir);
        flush_dir = open_dir(dir, GENERIC_READ | GENERIC_WRITE, SHARE_ALL);
        if (flush_dir == INVALID_HANDLE_VALUE)
            return GetLastError() == ERROR_ACCESS_DENIED;
        lstrcpyW(flush_dir_path, dir);
    }
    if (FlushFileBuffers(flush_dir))
        return true;
    DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_PARAMETER;
}

/*
** Whether the search lists name in dir now, whatever it leads to. A name
** without wildcards is looked up by what it leads to, so the last
** character is made one: that reads the directory itself.
*/
static bool listed(const WCHAR *dir, const WCHAR *name)
{
    WCHAR pattern[WIDE_PATH];
    if (!join(pattern, dir, name))
        return false;
    pattern[lstrlenW(pattern) - 1] = L'?';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    bool seen = false;
    do
        seen = same_text(found.cFileName, name);
    while (!seen && FindNextFileW(search, &found));
    FindClose(search);
    return seen;
}

/* Creates the copy's temporary file in a private directory in dir; its path goes to temp. */
static HANDLE create_temp(const WCHAR *dir, WCHAR *temp)
{
    if (!make_private(dir))
        return INVALID_HANDLE_VALUE;
    HANDLE h = join(temp, own.path, L"1.tmp")
                   ? CreateFileW(temp, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)
                   : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        release_private();
        SetLastError(error);
    }
    return h;
}

static DWORD copy_data(HANDLE in, HANDLE out, LONGLONG size)
{
    static char buffer[1 << 20];  // uninitialised: no room in the image
    LONGLONG total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr))
            return GetLastError();
        if (got == 0)
            break;
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (!WriteFile(out, buffer + done, got - done, &put, nullptr))
                return GetLastError();
            done += put;
        }
        total += got;
    }
    // A file that grew or shrank while it was read was not copied as it was.
    return total == size ? 0 : ERROR_FILE_INVALID;
}

/*
** Renames the open file h to target (a full path), replacing what stands
** there if replace. The system takes the name as it stands, so it is given in the
** kernel's own spelling ("\\??\\C:\\...").
*/
static bool rename_over(HANDLE h, const WCHAR *target, bool replace)
{
    static union {
        FILE_RENAME_INFO info;
        char bytes[sizeof(FILE_RENAME_INFO) + (WIDE_PATH + 4) * sizeof(WCHAR)];
    } rename;
    lstrcpyW(rename.info.FileName, L"\\??\\");
    lstrcatW(rename.info.FileName, target);
    DWORD length = static_cast<DWORD>(lstrlenW(rename.info.FileName));
    rename.info.ReplaceIfExists = replace;
    rename.info.RootDirectory = nullptr;
    rename.info.FileNameLength = length * sizeof(WCHAR);
    return SetFileInformationByHandle(h, FileRenameInfo, &rename.info,
                                      sizeof(FILE_RENAME_INFO) + length * sizeof(WCHAR));
}

static bool exists_error(DWORD error)
{
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

/*
** Places the open source `in` at target by renaming it, where that loses
** nothing: a file replaced there gives way only to data already on stable
** storage (flushed through a second handle of the source, since `in` only
** reads). 0 when moved; ERROR_CANCELLED where the copy must do it instead.
*/
static DWORD move_over(HANDLE in, const WCHAR *target, bool replacing)
{
    if (replacing) {
        HANDLE w = ReOpenFile(in, GENERIC_WRITE, SHARE_ALL, 0);
        bool durable = w != INVALID_HANDLE_VALUE && FlushFileBuffers(w);
        close(w);
        if (!durable)
            return ERROR_CANCELLED;
    }
    if (rename_over(in, target, replacing))
        return 0;
    DWORD error = GetLastError();
    // Put there by another program since it was found missing: checked anew by the caller.
    if (exists_error(error) || error == ERROR_PATH_NOT_FOUND)
        return error;
    return ERROR_CANCELLED;  // another volume, a directory it may not leave, ...
}

static DWORD copy_file(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    WCHAR source[WIDE_PATH], target[WIDE_PATH], dir[WIDE_PATH], name[MAX_PATH + 1], temp[WIDE_PATH];
    WCHAR *source_name, *target_name;
    if (!full_path(from, source, &source_name) || !full_path(to, target, &target_name))
        return GetLastError();
    WCHAR target_dir[WIDE_PATH], target_base[MAX_PATH + 1];
    lstrcpyW(target_dir, target);
    split(target_dir, target_base, target_dir + (target_name - target));

    // Case twins: neither moves while both stand there.
    lstrcpyW(dir, source);
    split(dir, name, dir + (source_name - source));
    dir_index *x = index_for(dir);
    if (!x)
        return GetLastError();
    slot *exact, *other;
    if (twin_of(x, name, &exact))
        return ERROR_DUP_NAME;
    // Nor does one made beside its twin after the twin was placed: it would take the twin's place.
    // A target directory that cannot be listed (no right to) is still written to, unindexed.
    dir_index *tx = index_for(target_dir);
    DWORD unlisted = tx ? 0 : GetLastError();
    if (unlisted == ERROR_PATH_NOT_FOUND || unlisted == ERROR_INVALID_NAME || unlisted == ERROR_DIRECTORY)
        return ERROR_PATH_NOT_FOUND;  // none there, or a file in its place
    slot *target_exact = nullptr;
    other = nullptr;
    if (tx)
        twin_of(tx, target_base, &target_exact, &other);
    if (other && other->placed)
        return ERROR_DUP_NAME;
    // What this process knows is not there it need not look for; a rename without replacing makes sure.
    bool known_missing = tx && !target_exact && !other;

    // Opened for deletion too, where it may be moved; failing that, only to be read.
    HANDLE in = CreateFileW(source, GENERIC_READ | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    bool movable = in != INVALID_HANDLE_VALUE;
    if (!movable && (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED))
        in = CreateFileW(source, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // Listed, yet nothing to open: a link that leads to no file.
        if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && exact && listed(dir, name))
            return ERROR_CANT_RESOLVE_FILENAME;
        return error;
    }
    file_id before, after, copy;
    DWORD error = 0;
    HANDLE out = INVALID_HANDLE_VALUE;
    bool replacing = false, moved = false;
    if (!id_of(in, &before))
        error = GetLastError();
    else if (before.directory)
        error = ERROR_ACCESS_DENIED;
    else if (start_replaced(dir, exact, before))
        error = ERROR_PATH_NOT_FOUND;
    // Only a writable file with no other name moves: its deletion would follow and succeed.
    movable = movable && !error && !(before.attributes & FILE_ATTRIBUTE_READONLY) && before.links == 1;
    if (!error && movable && known_missing) {
        DWORD m = move_over(in, target, false);
        moved = m == 0;
        if (m == ERROR_PATH_NOT_FOUND)
            error = m;
    }
    if (!error && !moved) {
        HANDLE existing = CreateFileW(target, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (existing != INVALID_HANDLE_VALUE) {
            replacing = true;
            if (fail_if_exists)
                error = ERROR_FILE_EXISTS;
            else if (!id_of(existing, &copy))
                error = GetLastError();
            else if (copy.directory || (copy.attributes & FILE_ATTRIBUTE_READONLY))
                error = ERROR_ACCESS_DENIED;
            else if (unchanged(copy, before))
                // One file with one name: another run moved it there meanwhile. With two: copied onto itself.
                error = before.links == 1 ? ERROR_FILE_NOT_FOUND : ERROR_SHARING_VIOLATION;
            close(existing);
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            error = GetLastError();
        }
        if (!error && movable) {
            DWORD m = move_over(in, target, replacing);
            moved = m == 0;
            if (m && m != ERROR_CANCELLED)
                error = m;  // the target changed between its check and the move: nothing replaced
        }
    }
    if (!error && moved) {
        close(in);
        note_removed(source, source_name);
        note_added(target, target_name, true);
        last.pending = true;
        last.moved = true;
        lstrcpyW(last.source, source);
        lstrcpyW(last.target, target);
        return 0;
    }
    if (!error && (out = create_temp(target_dir, temp)) == INVALID_HANDLE_VALUE)
        error = GetLastError();
    if (!error)
        error = copy_data(in, out, before.size);
    // The copy is of the file as it was, unchanged while it was read.
    if (!error && (!id_of(in, &after) || !unchanged(before, after)))
        error = ERROR_FILE_INVALID;
    if (!error) {
        FILE_BASIC_INFO basic = {};
        basic.LastWriteTime.QuadPart = before.written;
        basic.FileAttributes = before.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
        if (!SetFileInformationByHandle(out, FileBasicInfo, &basic, sizeof basic))
            error = GetLastError();
    }
    // A file replaced gives way only to data on stable storage; the flush
    // after the rename puts the copy's name there too, before any deletion.
    if (!error && replacing && !FlushFileBuffers(out))
        error = GetLastError();
    bool renamed = false;
    // Only a target that was checked is replaced.
    if (!error && !(renamed = rename_over(out, target, replacing && !fail_if_exists)))
        error = GetLastError();
    if (!error && (!FlushFileBuffers(out) || !id_of(out, &copy)))
        error = GetLastError();  // in place, but not known to be durable: its source stays
    // The copy's name on stable storage too, before this call returns: its
    // source may be deleted next.
    if (!error && !flush_directory(target_dir))
        error = ERROR_WRITE_FAULT;
    if (error && !renamed && out != INVALID_HANDLE_VALUE)
        delete_through(out);
    close(out);
    close(in);
    release_private();
    if (error)
        return error;

    note_added(target, target_name, true);
    last.pending = true;
    last.moved = false;
    lstrcpyW(last.source, source);
    last.source_id = before;
    lstrcpyW(last.target, target);
    last.target_id = copy;
    return 0;
}

extern "C" BOOL WINAPI brelk_CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    last.pending = false;
    DWORD error = copy_file(from, to, fail_if_exists);
    return error ? fail(error) : TRUE;
}

/* Whether the copy still stands at its target, the very file placed. */
static bool copy_stands(void)
{
    HANDLE h = CreateFileW(last.target, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    file_id now;
    bool stands = h != INVALID_HANDLE_VALUE && id_of(h, &now) && unchanged(now, last.target_id);
    close(h);
    return stands;
}

/*
** The deletion that follows a copy: only of the file copied, unchanged, and
** only once the copy is durable. It opens the file sharing nothing, so a
** file any other handle holds (a writer that shares deletion among them) is
** in use and stays, and none can open it between the check and the deletion.
*/
static BOOL delete_copied(const WCHAR *path, const WCHAR *name_at)
{
    last.pending = false;
    if (last.moved) {
        // Moved in one rename, the name with it. Nothing is looked up: a
        // file put at the name since is a new one, as one put there after
        // this call would be, and looking up a name that is gone makes Wine
        // read the whole directory, each file.
        return TRUE;
    }
    HANDLE h = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return FALSE;  // gone, in use, or refused: the error says which
    file_id now;
    if (!id_of(h, &now) || !unchanged(now, last.source_id) || !copy_stands()) {
        close(h);
        return fail(ERROR_FILE_INVALID);
    }
    DWORD error = delete_through(h);
    if (error)
        return fail(error);
    // The deletion is carried out when the handle closes, and a refusal
    // then (an immutable file under Wine) goes unreported: the very file
    // still at its name is a deletion refused.
    HANDLE still = CreateFileW(path, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    file_id after;
    bool stands = still != INVALID_HANDLE_VALUE && id_of(still, &after) && same_file(after, last.source_id);
    close(still);
    if (stands)
        return fail(ERROR_ACCESS_DENIED);
    note_removed(path, name_at);
    return TRUE;
}

extern "C" BOOL WINAPI brelk_DeleteFileA(LPCSTR path)
{
    WCHAR full[WIDE_PATH], *name_at;
    bool known = full_path(path, full, &name_at);
    if (known && last.pending && same_text(full, last.source))
        return delete_copied(full, name_at);
    last.pending = false;
    if (!DeleteFileA(path))
        return FALSE;
    if (known)
        note_removed(full, name_at);
    return TRUE;
}

extern "C" BOOL WINAPI brelk_MoveFileA(LPCSTR from, LPCSTR to)
{
    last.pending = false;
    if (!MoveFileA(from, to))
        return FALSE;
    WCHAR source[WIDE_PATH], target[WIDE_PATH], *source_name, *target_name;
    if (full_path(from, source, &source_name) && full_path(to, target, &target_name)) {
        note_removed(source, source_name);
        note_added(target, target_name);
    }
    return TRUE;
}

/* ---- The start directory ------------------------------------------------ */

void note_read_directory(LPCSTR path, const WCHAR *wide)
{
    read_dir.known = false;
    if (lstrlenA(path) >= WIDE_PATH || lstrlenW(wide) >= WIDE_PATH)
        return;
    HANDLE d = open_dir(wide, FILE_READ_ATTRIBUTES, SHARE_ALL);
    read_dir.known = d != INVALID_HANDLE_VALUE && id_of(d, &read_dir.id);
    close(d);
    lstrcpyA(read_dir.path, path);
    lstrcpyW(read_dir.wide, wide);
}

extern "C" BOOL WINAPI brelk_SetCurrentDirectoryA(LPCSTR path)
{
    if (!read_dir.known || lstrcmpA(path, read_dir.path) != 0)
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
    BOOL ok = id_of(d, &now) && same_file(now, read_dir.id) ? SetCurrentDirectoryA(path) : fail(ERROR_PATH_NOT_FOUND);
    close(d);
    return ok;
}
