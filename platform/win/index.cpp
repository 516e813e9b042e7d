/*
** The name index on Windows: the names of a directory, read once and then
** kept current with what this process adds and removes there, keyed by the
** name folded as Windows folds it. On a case-sensitive disk (Wine's) two
** entries can fold alike, and copying either would land both on one name:
** such case twins stay, whenever the other appeared: the directory is read
** again when its times show a change that was not this process's own, and
** again at the end of each search of it (index_settle), which tells what
** the times could not (a twin made while this process's own rename was
** under way, in the same tick as another change), so that a file moved
** out that a twin now stands beside is brought back. No change watch is
** trusted for that: Wine's drops records silently when its server's queue
** overflows or it has no inotify, and one reading a search costs what the
** search's own listing did.
**
** A directory is read the first time a copy needs it; that reading also
** deals with what dead runs left there (private.cpp) and notes the file
** each name leads to (in the start directory read once through a handle
** of the directory that was read), and so which names lead to one file: a
** symbolic link and the file it leads to, which under Wine look alike.
*/
#include "platform/win/layer.h"

static void *grow(void *block, SIZE_T size)
{
    HANDLE heap = GetProcessHeap();
    return block ? HeapReAlloc(heap, 0, block, size) : HeapAlloc(heap, 0, size);
}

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
    slot fresh = {};
    fresh.hash = hash;
    fresh.name = name;
    fresh.live = true;
    x->slots[at] = fresh;
    ++x->used;
    return true;
}

/*
** Finds name's folded key: *exact the live slot of exactly that name, and
** whether another live name folds alike (*other one such, if asked for).
*/
bool twin_of(dir_index *x, const WCHAR *name, slot **exact, slot **other)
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

/* The live slot of exactly name, made if need be; nullptr when it cannot be kept. */
static slot *slot_of(dir_index *x, const WCHAR *name)
{
    slot *exact;
    twin_of(x, name, &exact);
    if (exact)
        return exact;
    WCHAR folded[MAX_PATH + 1];
    int n = fold(name, folded);
    DWORD need = x->pool_used + 2 * static_cast<DWORD>(n + 1);
    if (need > x->pool_size) {
        DWORD size = x->pool_size ? x->pool_size : 4096;
        while (size < need)
            size *= 2;
        WCHAR *pool = static_cast<WCHAR *>(grow(x->pool, size * sizeof(WCHAR)));
        if (!pool)
            return nullptr;
        x->pool = pool;
        x->pool_size = size;
    }
    DWORD at = x->pool_used;
    lstrcpyW(x->pool + at, name);
    lstrcpyW(x->pool + at + n + 1, folded);
    x->pool_used = need;
    if (!insert(x, hash_of(folded), at))
        return nullptr;
    twin_of(x, name, &exact);
    return exact;
}

static bool add_name(dir_index *x, const WCHAR *name, bool placed = false)
{
    slot *s = slot_of(x, name);
    if (!s)
        return false;
    s->placed |= placed;
    s->id = 0;  // a file put there since: what it is was not read
    s->shared = false;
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
static dir_index *kept_index(const WCHAR *dir)
{
    WCHAR folded[WIDE_PATH];
    int n = 0;
    while (dir[n] && n < WIDE_PATH - 1)
        ++n;
    if (n && !LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, dir, n, folded, WIDE_PATH - 1))
        return nullptr;
    folded[n] = 0;
    for (dir_index *x = cache.indexes; x; x = x->next)
        if (same_text(x->dir, folded))
            return x;
    return nullptr;
}

/* The index of full's directory, if kept; its name goes to name. */
static dir_index *kept_index_at(const WCHAR *full, const WCHAR *name_at, WCHAR *name)
{
    WCHAR dir[WIDE_PATH];
    lstrcpyW(dir, full);
    split(dir, name, dir + (name_at - full));
    return kept_index(dir);
}

namespace {
struct counted_name {  // UNICODE_STRING
    USHORT Length, MaximumLength;
    WCHAR *Buffer;
};
}  // namespace
typedef LONG(WINAPI *query_dir_fn)(HANDLE, HANDLE, void *, void *, void *, void *, ULONG, int, BOOLEAN,
                                    counted_name *, BOOLEAN);
static const query_dir_fn query_dir = reinterpret_cast<query_dir_fn>(
    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryDirectoryFile")));

/*
** Marks each name that led to the same file as another name of the
** directory when it was read: a symbolic link and the file it leads to (a
** listing shows a link as that file), or two names of one file.
*/
static void mark_shared(dir_index *x)
{
    DWORD size = x->size * 2;  // a power of two, as x->size
    slot **first = static_cast<slot **>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size * sizeof(slot *)));
    if (!first)
        return;  // left unmarked: each copy still asks whether its own name is a link
    for (DWORD i = 0; i < x->size; ++i) {
        slot &s = x->slots[i];
        if (!s.live || !s.id)
            continue;
        DWORD at = static_cast<DWORD>(s.id ^ (s.id >> 32)) * 2654435761u & (size - 1);
        while (first[at] && first[at]->id != s.id)
            at = (at + 1) & (size - 1);
        if (first[at])
            first[at]->shared = s.shared = true;
        else
            first[at] = &s;
    }
    HeapFree(GetProcessHeap(), 0, first);
}

/*
** The file each name of x leads to, read once, and which names lead to the
** same file (mark_shared). In the start directory, through a handle of the
** directory that was read (checked by its id, and followed by the listing
** even if renamed meanwhile). Left 0 where that cannot be done: every copy
** from the start directory then checks the start path anew.
*/
static void note_ids(dir_index *x, const WCHAR *dir)
{
    if (!query_dir)
        return;
    HANDLE d = open_dir(dir, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, SHARE_ALL);
    file_id now;
    if (d == INVALID_HANDLE_VALUE || (is_start(dir) && (!id_of(d, &now) || !same_file(now, handoff.dir_read.id)))) {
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
    mark_shared(x);
}

/* The change and write times of the directory h, or false. Read from the handle alone: no request to Wine's server. */
static bool stamp_of(HANDLE h, LONGLONG *stamp)
{
    FILE_BASIC_INFO basic;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return false;
    stamp[0] = basic.ChangeTime.QuadPart;
    stamp[1] = basic.LastWriteTime.QuadPart;
    return true;
}

/*
** Lists dir into x: each name is marked seen, new ones added (marked as
** having appeared, when asked: a reading after the first). False (and the
** error set) when the listing fails.
*/
static bool list_names(dir_index *x, const WCHAR *dir, bool mark_new = false)
{
    WCHAR pattern[WIDE_PATH];
    if (!join(pattern, dir, L"*")) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    DWORD error = 0;
    do {
        const WCHAR *name = found.cFileName;
        if (same_text(name, L".") || same_text(name, L".."))
            continue;
        slot *known;
        twin_of(x, name, &known);
        slot *s = slot_of(x, name);
        if (!s) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        s->seen = true;
        s->appeared |= mark_new && !known;  // made by another program since the names were last known
    } while (FindNextFileW(search, &found));
    if (!error && GetLastError() != ERROR_NO_MORE_FILES)
        error = GetLastError();
    FindClose(search);
    if (error)
        SetLastError(error);
    return !error;
}

static void free_index(dir_index *x)
{
    close(x->handle);
    HeapFree(GetProcessHeap(), 0, x->slots);
    HeapFree(GetProcessHeap(), 0, x->pool);
    HeapFree(GetProcessHeap(), 0, x->dir);
    HeapFree(GetProcessHeap(), 0, x->path);
    HeapFree(GetProcessHeap(), 0, x);
}

/*
** Reads dir into a new index, dealing with what dead runs left there;
** nullptr (and the error set) when it cannot be read or kept. The
** directory's times are read before its names, so that a name made while
** it is listed shows as a change at the next look.
*/
static dir_index *read_index(const WCHAR *dir)
{
    dir_index *x = static_cast<dir_index *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(dir_index)));
    if (!x) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    x->handle = open_dir(dir, FILE_READ_ATTRIBUTES, SHARE_ALL);
    x->stamped = stamp_of(x->handle, x->stamp);  // else the names are read anew at each look
    bool ok = list_names(x, dir);
    DWORD error = ok ? 0 : GetLastError();
    x->dir = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, WIDE_PATH * sizeof(WCHAR)));
    x->path = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, WIDE_PATH * sizeof(WCHAR)));
    if (!ok || !x->dir || !x->path) {
        free_index(x);
        // A directory that is not there (a link that leads nowhere among
        // them) is a missing path, never a missing file.
        SetLastError(ok ? ERROR_NOT_ENOUGH_MEMORY : error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
        return nullptr;
    }
    if (!LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, dir, lstrlenW(dir) + 1, x->dir, WIDE_PATH))
        lstrcpyW(x->dir, dir);
    lstrcpyW(x->path, dir);
    x->next = cache.indexes;
    cache.indexes = x;
    // What dead runs left: every name shaped as a private directory, taken
    // from the index before any is dealt with (dealing with one may add names).
    typedef WCHAR private_name[PRIVATE_CHARS + 1];
    private_name *leftovers = nullptr;
    DWORD count = 0, room = 0;
    for (DWORD i = 0; i < x->size; ++i) {
        const WCHAR *name = x->pool + x->slots[i].name;
        if (!x->slots[i].live || !private_shape(name))
            continue;
        if (count == room) {
            room = room ? room * 2 : 8;
            private_name *more = static_cast<private_name *>(grow(leftovers, room * sizeof(private_name)));
            if (!more)
                break;  // memory ran out: the rest wait for a later run
            leftovers = more;
        }
        lstrcpynW(leftovers[count++], name, PRIVATE_CHARS + 1);
    }
    for (DWORD i = 0; i < count; ++i)
        if (recover_one(dir, leftovers[i]))
            remove_name(x, leftovers[i]);
    if (leftovers)
        HeapFree(GetProcessHeap(), 0, leftovers);
    note_ids(x, dir);
    return x;
}

/*
** Reads x's directory again when its times moved since its names were last
** known complete: a name another program made or removed there (a case
** twin made beside a header during the run) then counts. This process's
** own changes take the directory's new times as they are made (restamp),
** so the directory is read again only after another program's change.
*/
bool index_current(dir_index *x)
{
    LONGLONG now[2];
    bool stamped = stamp_of(x->handle, now);
    if (stamped && x->stamped && now[0] == x->stamp[0] && now[1] == x->stamp[1])
        return true;
    for (DWORD i = 0; i < x->size; ++i)
        x->slots[i].seen = false;
    if (!list_names(x, x->path, true))
        return false;
    for (DWORD i = 0; i < x->size; ++i)
        if (x->slots[i].live && !x->slots[i].seen)
            x->slots[i].live = false;
    x->stamped = stamped;
    x->stamp[0] = now[0];
    x->stamp[1] = now[1];
    return true;
}

/*
** After this process's own change in x's directory: its new times are no
** other program's, unless the times had already moved before the change
** (note_changing), which the next look then reads again.
*/
static void restamp(dir_index *x)
{
    x->stamped = x->stamped && stamp_of(x->handle, x->stamp);
}

void note_changing(const WCHAR *full, const WCHAR *name_at)
{
    WCHAR name[MAX_PATH + 1];
    dir_index *x = kept_index_at(full, name_at, name);
    LONGLONG now[2];
    if (x && (!stamp_of(x->handle, now) || now[0] != x->stamp[0] || now[1] != x->stamp[1]))
        x->stamped = false;
}

/* A file this run moved out of a directory by renaming: its name there, where it went, what it was. */
struct move_note {
    DWORD name;     // in the directory's pool
    dir_index *to;  // the directory it went to
    DWORD to_name;  // in that one's pool
    file_id id;
};

void note_moved(const WCHAR *source, const WCHAR *source_name_at, const WCHAR *target, const WCHAR *target_name_at,
                const file_id &id)
{
    WCHAR name[MAX_PATH + 1], target_name[MAX_PATH + 1];
    dir_index *x = kept_index_at(source, source_name_at, name);
    dir_index *to = kept_index_at(target, target_name_at, target_name);
    slot *from_slot = nullptr, *to_slot = nullptr;
    if (x)
        twin_of(x, name, &from_slot);
    if (to)
        twin_of(to, target_name, &to_slot);
    if (!from_slot || !to_slot)
        return;  // not kept: such a file cannot be brought back
    if (x->move_count == x->move_size) {
        DWORD size = x->move_size ? x->move_size * 2 : 256;
        move_note *moves = static_cast<move_note *>(grow(x->moves, size * sizeof(move_note)));
        if (!moves)
            return;
        x->moves = moves;
        x->move_size = size;
    }
    x->moves[x->move_count++] = {from_slot->name, to, to_slot->name, id};
}

/* Room for one more in out (n used of *size), grown as needed; nullptr when memory runs out. */
static settled *room(settled **out, int n, int *size)
{
    if (n == *size) {
        int grown = *size ? *size * 2 : 16;
        settled *more = static_cast<settled *>(grow(*out, grown * sizeof(settled)));
        if (!more)
            return nullptr;
        *out = more;
        *size = grown;
    }
    return &(*out)[n];
}

/* Fills s with the move of m, which twin now stands beside; false when its path is too long. */
static bool settle_one(dir_index *x, const move_note &m, const slot &twin, settled *s)
{
    lstrcpyW(s->twin, x->pool + twin.name);
    s->moved = true;
    lstrcpyW(s->name, x->pool + m.name);
    s->id = m.id;
    return join(s->target, m.to->path, m.to->pool + m.to_name);
}

/*
** The directory read again: each file this run moved out of it since the
** last settling that a live name now folds alike with, and each name that
** appeared beside a partner still standing, go to out, once each.
*/
int index_settle(const WCHAR *dir, settled **out)
{
    *out = nullptr;
    dir_index *x = kept_index(dir);
    if (!x)
        return 0;
    int n = 0, size = 0;
    for (DWORD i = 0; i < x->size; ++i)
        x->slots[i].seen = false;
    if (list_names(x, x->path, true)) {
        for (DWORD i = 0; i < x->size; ++i)
            if (x->slots[i].live && !x->slots[i].seen)
                x->slots[i].live = false;
        for (DWORD i = 0; i < x->move_count; ++i) {
            slot *exact, *other;
            settled *s;
            if (twin_of(x, x->pool + x->moves[i].name, &exact, &other) && other && (s = room(out, n, &size)) &&
                settle_one(x, x->moves[i], *other, s)) {
                ++n;
                other->appeared = false;  // listed once
            }
        }
        for (DWORD i = 0; i < x->size; ++i) {
            slot &a = x->slots[i];
            slot *exact, *other;
            if (!a.live || !a.appeared || !twin_of(x, x->pool + a.name, &exact, &other))
                continue;
            settled *s = room(out, n, &size);
            if (s) {
                lstrcpyW(s->twin, x->pool + a.name);
                s->moved = false;
                ++n;
            }
        }
    }
    x->move_count = 0;
    for (DWORD i = 0; i < x->size; ++i)
        x->slots[i].appeared = false;
    return n;
}

dir_index *index_for(const WCHAR *dir)
{
    dir_index *x = kept_index(dir);
    return x ? x : read_index(dir);
}

void note_added(const WCHAR *full, const WCHAR *name_at, bool placed)
{
    WCHAR name[MAX_PATH + 1];
    if (dir_index *x = kept_index_at(full, name_at, name)) {
        add_name(x, name, placed);
        restamp(x);
    }
}

void note_removed(const WCHAR *full, const WCHAR *name_at)
{
    WCHAR name[MAX_PATH + 1];
    if (dir_index *x = kept_index_at(full, name_at, name)) {
        remove_name(x, name);
        restamp(x);
    }
}
