/*
** Directory search on Windows: FindFirstFileA and FindNextFileA through the
** system's own full-width names, each name converted without best-fit
** mapping (path.cpp: narrow). A file name that the ANSI code page cannot
** spell keeps a `?` where the code page has no character, which no Windows
** name holds, so no operation can reach another file through it; the file
** stays where it is and is counted. A search through the package's path
** fails once that path names another directory. When a search's listing
** ends, what changed in its directory meanwhile is settled: a file this run
** moved out that a name folding alike now stands beside comes back, and
** both are listed.
*/
#include "platform/win/layer.h"
#include "platform/wildcard.h"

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

/*
** A search open, with what it yields after the system's listing ends: the
** files a settling of the searched directory brought back and the names
** that had appeared beside them (index.cpp: index_settle). The searches
** are kept in cache.searches, a table that grows as searches are opened
** side by side (the installer holds two at most: a target's look-up
** inside a search), so that none is lost to a later one.
*/
struct search_state {
    HANDLE search;           // the system's; null or INVALID_HANDLE_VALUE: a free entry
    WCHAR dir[WIDE_PATH];    // the directory searched
    char pattern[MAX_PATH];  // the names asked for
    bool settled;
    int count, next, size;  // names to yield after the listing, the next of them, and room for how many
    WCHAR (*names)[MAX_PATH + 1];  // made at the first settling that yields one, grown as needed
};

static bool in_use(const search_state &s)
{
    return s.search && s.search != INVALID_HANDLE_VALUE;
}

/* The entry of the open search handle, or nullptr. */
static search_state *search_of(HANDLE search)
{
    for (DWORD i = 0; i < cache.search_count; ++i)
        if (cache.searches[i].search == search)
            return &cache.searches[i];
    return nullptr;
}

/* A free entry, the table grown if need be; nullptr when memory runs out. */
static search_state *free_search(void)
{
    for (DWORD i = 0; i < cache.search_count; ++i)
        if (!in_use(cache.searches[i]))
            return &cache.searches[i];
    DWORD count = cache.search_count ? cache.search_count * 2 : 4;
    HANDLE heap = GetProcessHeap();
    SIZE_T size = count * sizeof(search_state);
    void *grown = cache.searches ? HeapReAlloc(heap, HEAP_ZERO_MEMORY, cache.searches, size)
                                 : HeapAlloc(heap, HEAP_ZERO_MEMORY, size);
    if (!grown)
        return nullptr;
    cache.searches = static_cast<search_state *>(grown);
    search_state *first_new = &cache.searches[cache.search_count];
    cache.search_count = count;
    return first_new;
}

static void note_search(HANDLE search, const WCHAR *pattern)
{
    // A handle closed (FindClose is the system's) may come back for a new search.
    while (search_state *old = search_of(search))
        old->search = INVALID_HANDLE_VALUE;
    search_state *s = free_search();
    if (!s)
        return;  // not settled at its end: listed as the system lists it
    WCHAR *name_at, name[MAX_PATH + 1];
    s->search = INVALID_HANDLE_VALUE;
    DWORD n = GetFullPathNameW(pattern, WIDE_PATH, s->dir, &name_at);
    if (n == 0 || n >= WIDE_PATH || !name_at || !narrow(name_at, s->pattern, sizeof s->pattern))
        return;
    split(s->dir, name, name_at);
    s->search = search;
    s->settled = false;
    s->count = s->next = 0;
}

static void yield_name(search_state &s, const WCHAR *name)
{
    char narrow_name[MAX_PATH];
    if (!narrow(name, narrow_name, sizeof narrow_name) || !wildcard_match(s.pattern, narrow_name))
        return;
    if (s.count == s.size) {
        int size = s.size ? s.size * 2 : 16;
        HANDLE heap = GetProcessHeap();
        void *grown = s.names ? HeapReAlloc(heap, 0, s.names, size * sizeof *s.names)
                              : HeapAlloc(heap, 0, size * sizeof *s.names);
        if (!grown)
            return;  // memory ran out: the name stays unlisted, and its partner placed refuses it
        s.names = static_cast<WCHAR(*)[MAX_PATH + 1]>(grown);
        s.size = size;
    }
    lstrcpyW(s.names[s.count++], name);
}

/*
** The listing ended: files this run moved out of the directory that a
** name folding alike now stands beside are brought back, and each such
** pair is listed, so that the run names both; one that cannot be brought
** back leaves its twin listed, which its placed partner refuses. A name
** made beside a partner that still stands is listed too. As many as there
** are: what it needs grows with them.
*/
static void settle(search_state &s)
{
    settled *back = nullptr;
    s.settled = true;
    int n = index_settle(s.dir, &back);
    for (int i = 0; i < n; ++i) {
        if (back[i].moved && undo_move(s.dir, back[i]))
            yield_name(s, back[i].name);
        yield_name(s, back[i].twin);
    }
    if (back)
        HeapFree(GetProcessHeap(), 0, back);
}

extern "C" HANDLE WINAPI brelk_FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *found)
{
    static WCHAR wide[WIDE_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, pattern, -1, wide, WIDE_PATH)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    // A directory named by the pattern is listed only where its links may lead (link.cpp).
    static WCHAR full[WIDE_PATH];
    WCHAR *name_at = nullptr;
    DWORD n = GetFullPathNameW(wide, WIDE_PATH, full, &name_at);
    if (n && n < WIDE_PATH && name_at) {
        if (DWORD refused = judge_dir_of(full, name_at)) {
            SetLastError(refused);
            return INVALID_HANDLE_VALUE;
        }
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
    if (search != INVALID_HANDLE_VALUE) {
        narrow_found(w, found);
        note_search(search, wide);
    }
    SetLastError(error);
    return search;
}

extern "C" BOOL WINAPI brelk_FindNextFileA(HANDLE search, WIN32_FIND_DATAA *found)
{
    WIN32_FIND_DATAW w;
    if (FindNextFileW(search, &w)) {
        narrow_found(w, found);
        return TRUE;
    }
    search_state *s = search_of(search);
    if (!s || GetLastError() != ERROR_NO_MORE_FILES)
        return FALSE;
    if (!s->settled)
        settle(*s);
    if (s->next == s->count) {
        s->search = INVALID_HANDLE_VALUE;
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    w = {};
    lstrcpyW(w.cFileName, s->names[s->next++]);
    WCHAR path[WIDE_PATH];
    DWORD attributes = join(path, s->dir, w.cFileName) ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
    w.dwFileAttributes = attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL : attributes;
    narrow_found(w, found);
    return TRUE;
}
