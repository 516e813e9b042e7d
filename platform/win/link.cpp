/*
** Links on Windows: where a symbolic link, a junction or any other
** name-surrogate reparse point may lead the run (the rule of platform.h).
**
** A name leads elsewhere when the final path of what it opens is not the
** final path of its directory followed by the name. Such a link is
** followed when its owner, as the system reports it for the link itself
** (opened as a reparse point), is the user the process runs as, or when
** the DACL where the path ends lets that owner do what the run does there:
** add and remove files in a directory, read a file. Traversing needs no
** right on Windows, so only the end is judged. The judgement errs towards
** refusal: a grant counts only to the owner's own SID or to Everyone, and
** every deny counts, since the owner's groups are not known here.
**
** Wine shows no link's owner: asked for the link itself it opens what the
** link leads to, and a rename or a deletion through that handle, or by
** the name, acts on that file, not on the link. Such a link is taken as the
** runner's only where nobody but the runner, SYSTEM or the administrators
** could have put it there (they alone own its directory and may add to
** it); anything else is refused. Even then it cannot be renamed or deleted
** without what it leads to, so the calls refuse that (move.cpp).
**
** Security descriptors and the process's user are read through ntdll,
** looked up at run time, so that the image imports nothing more.
*/
#include "platform/win/layer.h"

enum { SD_SIZE = 4096, JUDGES_MAX = 4 };
// What the run does where a path ends: adds and removes files (a directory), reads (a file).
static const DWORD DIR_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
static const DWORD FILE_RIGHTS = FILE_READ_DATA;
// What lets someone put an entry in a directory, or give themselves the right to.
static const DWORD ADDING = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

typedef LONG(WINAPI *query_security_fn)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, ULONG *);
typedef LONG(WINAPI *open_token_fn)(HANDLE, ACCESS_MASK, HANDLE *);
typedef LONG(WINAPI *query_token_fn)(HANDLE, int, void *, ULONG, ULONG *);
static const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
static const query_security_fn query_security =
    reinterpret_cast<query_security_fn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQuerySecurityObject")));
static const open_token_fn open_token =
    reinterpret_cast<open_token_fn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "NtOpenProcessToken")));
static const query_token_fn query_token =
    reinterpret_cast<query_token_fn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryInformationToken")));

/* Well-known SIDs in their binary form. */
static const BYTE everyone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
static const BYTE anonymous[] = {1, 1, 0, 0, 0, 0, 0, 5, 7, 0, 0, 0};
static const BYTE local_system[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
static const BYTE administrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

static DWORD sid_size(const void *sid)
{
    return 8 + 4 * static_cast<DWORD>(static_cast<const BYTE *>(sid)[1]);
}

static bool same_sid(const void *a, const void *b)
{
    return a && b && sid_size(a) == sid_size(b) && memcmp(a, b, sid_size(a)) == 0;
}

/* The user the process runs as; nullptr when it cannot be read. */
static const void *runner(void)
{
    BYTE *user = cache.runner;
    if (cache.runner_known)
        return user;
    HANDLE token;
    static BYTE info[256];  // TOKEN_USER and the SID behind it
    ULONG got = 0;
    if (!open_token || !query_token || open_token(GetCurrentProcess(), TOKEN_QUERY, &token) != 0)
        return nullptr;
    enum { TOKEN_USER_CLASS = 1 };
    bool ok = query_token(token, TOKEN_USER_CLASS, info, sizeof info, &got) == 0;
    CloseHandle(token);
    const void *sid = ok ? reinterpret_cast<TOKEN_USER *>(info)->User.Sid : nullptr;
    if (!sid || sid_size(sid) > sizeof cache.runner)
        return nullptr;
    memcpy(user, sid, sid_size(sid));
    cache.runner_known = true;
    return user;
}

/* The self-relative security descriptor of h (owner and DACL) in sd; false when it cannot be read. */
static bool security_of(HANDLE h, BYTE *sd)
{
    ULONG got = 0;
    return h != INVALID_HANDLE_VALUE && query_security &&
           query_security(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd, SD_SIZE, &got) == 0;
}

static const void *owner_of(const BYTE *sd)
{
    const auto *rel = reinterpret_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(sd);
    const void *owner = rel->Owner ? sd + rel->Owner : nullptr;
    return owner && sid_size(owner) <= SID_MAX ? owner : nullptr;
}

/* The DACL, or nullptr where there is none: a null DACL grants everyone everything. */
static const ACL *dacl_of(const BYTE *sd)
{
    const auto *rel = reinterpret_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(sd);
    return (rel->Control & SE_DACL_PRESENT) && rel->Dacl ? reinterpret_cast<const ACL *>(sd + rel->Dacl) : nullptr;
}

DWORD generic_mapped(DWORD mask)
{
    if (mask & GENERIC_ALL)
        mask |= FILE_ALL_ACCESS;
    if (mask & GENERIC_READ)
        mask |= FILE_GENERIC_READ;
    if (mask & GENERIC_WRITE)
        mask |= FILE_GENERIC_WRITE;
    if (mask & GENERIC_EXECUTE)
        mask |= FILE_GENERIC_EXECUTE;
    return mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

static bool denies(BYTE type)
{
    return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
           type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

/*
** Calls each(type, rights, sid) for every entry of the DACL that applies to
** the object itself (not one only handed down); sid is nullptr where the
** entry's kind keeps it elsewhere. Stops when each returns false.
*/
template <typename F>
static void each_entry(const ACL *dacl, F each)
{
    const BYTE *at = reinterpret_cast<const BYTE *>(dacl + 1);
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        const auto *header = reinterpret_cast<const ACE_HEADER *>(at);
        at += header->AceSize;
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;
        const auto *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(header);
        bool plain = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE;
        if (!each(header->AceType, generic_mapped(ace->Mask), plain ? static_cast<const void *>(&ace->SidStart) : nullptr))
            return;
    }
}

/* Whether the owner sid surely has every right of want under sd. */
static bool may(const void *sid, const BYTE *sd, DWORD want)
{
    const ACL *dacl = dacl_of(sd);
    if (!dacl)
        return true;
    DWORD granted = 0, denied = 0;
    bool anyone = !same_sid(sid, anonymous);  // Everyone leaves out an anonymous logon
    each_entry(dacl, [&](BYTE type, DWORD rights, const void *who) {
        if (denies(type))
            denied |= rights;  // it may name one of the owner's groups
        else if (type == ACCESS_ALLOWED_ACE_TYPE && (same_sid(who, sid) || (anyone && same_sid(who, everyone))))
            granted |= rights & ~denied;
        return true;
    });
    return (granted & want) == want;
}

static bool trusted(const void *sid)
{
    return same_sid(sid, runner()) || same_sid(sid, local_system) || same_sid(sid, administrators);
}

/* Closes h if open; this file's own, so that it calls no other file of the layer. */
static void shut(HANDLE h)
{
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

static HANDLE open_any(const WCHAR *path, DWORD access, DWORD flags = 0)
{
    return CreateFileW(path, access, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

/* The directory a full path lies in ("C:\" keeps its backslash); false for a root. */
static bool parent_of(const WCHAR *path, WCHAR *dir)
{
    int slash = -1;
    for (int i = 0; path[i]; ++i)
        if (path[i] == L'\\' && path[i + 1])
            slash = i;
    if (slash < 2 || lstrlenW(path) >= WIDE_PATH)
        return false;
    memcpy(dir, path, static_cast<size_t>(slash) * sizeof(WCHAR));
    int end = dir[slash - 1] == L':' ? slash + 1 : slash;
    dir[slash] = L'\\';
    dir[end] = L'\0';
    return true;
}

/* Whether only the runner, SYSTEM or the administrators could have put the link at path there. */
static bool only_trusted_add(const WCHAR *path)
{
    static BYTE sd[SD_SIZE];
    static WCHAR dir[WIDE_PATH];
    if (!parent_of(path, dir))
        return false;
    HANDLE h = open_any(dir, READ_CONTROL);
    bool read = security_of(h, sd);
    shut(h);
    const ACL *dacl = read ? dacl_of(sd) : nullptr;
    if (!dacl || !trusted(owner_of(sd)))
        return false;
    bool only = true;
    each_entry(dacl, [&](BYTE type, DWORD rights, const void *who) {
        if (!denies(type) && (rights & ADDING) && !(who && trusted(who)))
            only = false;
        return only;
    });
    return only;
}

/* Whether h is open to a link itself: a name-surrogate reparse point. */
static bool is_link(HANDLE h)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    return h != INVALID_HANDLE_VALUE && GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
}

/* ---- Final paths ------------------------------------------------------------ */

/* The final path of what h is open to, without the "\\?\" the system puts before it; false if unknown. */
static bool final_of(HANDLE h, WCHAR *out)
{
    static WCHAR got[WIDE_PATH];
    DWORD n = GetFinalPathNameByHandleW(h, got, WIDE_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= WIDE_PATH)
        return false;
    if (CompareStringOrdinal(got, 8, L"\\\\?\\UNC\\", 8, TRUE) == CSTR_EQUAL) {
        out[0] = out[1] = L'\\';
        lstrcpyW(out + 2, got + 8);
    } else {
        lstrcpyW(out, CompareStringOrdinal(got, 4, L"\\\\?\\", 4, FALSE) == CSTR_EQUAL ? got + 4 : got);
    }
    return true;
}

/* Whether h, opened by name in the directory whose final path is dir, is the entry of that name. */
static bool is_named(const WCHAR *dir, const WCHAR *name, HANDLE h)
{
    static WCHAR now[WIDE_PATH], want[WIDE_PATH];
    int n = lstrlenW(dir);
    if (!final_of(h, now) || n + lstrlenW(name) + 2 > WIDE_PATH)
        return false;
    lstrcpyW(want, dir);
    if (n && want[n - 1] != L'\\')
        lstrcatW(want, L"\\");
    lstrcatW(want, name);
    return CompareStringOrdinal(now, -1, want, -1, TRUE) == CSTR_EQUAL;
}

/*
** The final path of the directory dir, or nullptr: looked up once for the
** directory the sources of a run lie in (cache.final_for).
*/
static const WCHAR *final_of_dir(const WCHAR *dir)
{
    if (cache.final_for[0] && lstrcmpW(cache.final_for, dir) == 0)
        return cache.final_path;
    cache.final_for[0] = L'\0';
    HANDLE h = open_any(dir, FILE_READ_ATTRIBUTES);
    bool known = h != INVALID_HANDLE_VALUE && final_of(h, cache.final_path) && lstrlenW(dir) < WIDE_PATH;
    shut(h);
    if (!known)
        return nullptr;
    lstrcpyW(cache.final_for, dir);
    return cache.final_path;
}

/* ---- Judging a path ------------------------------------------------------- */

namespace {
/* The owners of links met on a path, each to be able to do what the run does at its end. */
struct judges {
    BYTE sids[JUDGES_MAX][SID_MAX];
    int count;
};
}  // namespace

/* Judges the link at path: true to go on, its owner among the judges where it is another user's. */
static bool judge_link(const WCHAR *path, judges &j)
{
    static BYTE sd[SD_SIZE];
    HANDLE h = open_any(path, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
    bool itself = is_link(h);
    const void *owner = itself && security_of(h, sd) ? owner_of(sd) : nullptr;
    shut(h);
    if (!itself)
        return only_trusted_add(path);  // where it leads was opened, not the link
    if (!owner)
        return false;
    if (same_sid(owner, runner()))
        return true;
    for (int i = 0; i < j.count; ++i)
        if (same_sid(j.sids[i], owner))
            return true;
    if (j.count == JUDGES_MAX)
        return false;
    memcpy(j.sids[j.count++], owner, sid_size(owner));
    return true;
}

/* Whether every judge may do want to what h is open to (with READ_CONTROL). */
static bool judges_may(const judges &j, HANDLE h, DWORD want)
{
    static BYTE sd[SD_SIZE];
    bool read = !j.count || security_of(h, sd);
    for (int i = 0; read && i < j.count; ++i)
        read = may(j.sids[i], sd, want);
    return read;
}

/* The same for what path leads to. */
static bool judges_may_at(const judges &j, const WCHAR *path, DWORD want)
{
    if (!j.count)
        return true;
    HANDLE h = open_any(path, READ_CONTROL);
    bool may_do = judges_may(j, h, want) && h != INVALID_HANDLE_VALUE;
    shut(h);
    return may_do;
}

/*
** Judges each name of full from the position from on (a separator or the
** end of what is taken as given, base its final path): 0, or the refusal.
*/
static DWORD judge_names(const WCHAR *full, size_t from, const WCHAR *base_final)
{
    static judges j;
    static WCHAR prefix[WIDE_PATH], base[WIDE_PATH], name[WIDE_PATH];
    j.count = 0;
    lstrcpyW(base, base_final);
    size_t n = static_cast<size_t>(lstrlenW(full));
    for (size_t at = from; at < n;) {
        while (at < n && full[at] == L'\\')
            ++at;
        size_t stop = at;
        while (stop < n && full[stop] != L'\\')
            ++stop;
        if (stop == at)
            break;
        memcpy(prefix, full, stop * sizeof(WCHAR));
        prefix[stop] = L'\0';
        memcpy(name, full + at, (stop - at) * sizeof(WCHAR));
        name[stop - at] = L'\0';
        HANDLE h = open_any(prefix, FILE_READ_ATTRIBUTES);
        if (h == INVALID_HANDLE_VALUE)
            return 0;  // nothing there, or nothing to open: the call finds that out
        bool named = is_named(base, name, h);
        bool known = final_of(h, base);
        shut(h);
        if (!known || (!named && !judge_link(prefix, j)))
            return ERROR_SYMLINK_NOT_SUPPORTED;
        at = stop;
    }
    return judges_may_at(j, full, DIR_RIGHTS) ? 0 : ERROR_SYMLINK_NOT_SUPPORTED;
}

void forget_judged(void)
{
    cache.judged_dir[0] = L'\0';
    cache.final_for[0] = L'\0';
}

DWORD judge_dir(const WCHAR *dir)
{
    if (cache.judged_dir[0] && lstrcmpW(dir, cache.judged_dir) == 0)
        return 0;
    // What lies below the current directory is judged from it; a path
    // elsewhere from its root ("C:\" or "\\server\share").
    static WCHAR cwd[WIDE_PATH], root[WIDE_PATH];
    DWORD c = GetCurrentDirectoryW(WIDE_PATH, cwd);
    size_t length = static_cast<size_t>(lstrlenW(dir));
    if (c && c < WIDE_PATH && length >= c &&
        CompareStringOrdinal(dir, static_cast<int>(c), cwd, static_cast<int>(c), TRUE) == CSTR_EQUAL &&
        (length == c || dir[c] == L'\\' || cwd[c - 1] == L'\\')) {
        if (length == c || (length == c + 1 && dir[c] == L'\\'))
            return 0;
        const WCHAR *base = final_of_dir(cwd);
        DWORD refused = base ? judge_names(dir, c, base) : ERROR_SYMLINK_NOT_SUPPORTED;
        if (!refused && length < WIDE_PATH)
            lstrcpyW(cache.judged_dir, dir);
        return refused;
    }
    size_t from = 0;
    if (dir[0] && dir[1] == L':' && dir[2] == L'\\')
        from = 3;
    else if (dir[0] == L'\\' && dir[1] == L'\\')
        for (int parts = 0, i = 2; dir[i] && parts < 2; ++i)
            if (dir[i] == L'\\' && ++parts == 2)
                from = static_cast<size_t>(i);
    if (from == 0 || from >= WIDE_PATH)
        return 0;  // no path the layer can walk: the call fails by itself
    memcpy(root, dir, from * sizeof(WCHAR));
    root[from] = L'\0';
    HANDLE h = open_any(root, FILE_READ_ATTRIBUTES);
    static WCHAR base[WIDE_PATH];
    bool known = h != INVALID_HANDLE_VALUE && final_of(h, base);
    shut(h);
    return known ? judge_names(dir, from, base) : ERROR_SYMLINK_NOT_SUPPORTED;
}

DWORD judge_dir_of(const WCHAR *full, const WCHAR *name_at)
{
    static WCHAR dir[WIDE_PATH];
    size_t n = static_cast<size_t>(name_at - full);
    if (n < 3 || n >= WIDE_PATH)
        return 0;
    memcpy(dir, full, n * sizeof(WCHAR));
    dir[dir[n - 2] == L':' ? n : n - 1] = L'\0';  // "C:\" keeps its backslash
    return judge_dir(dir);
}

name_kind kind_of(const WCHAR *full, const WCHAR *name_at, HANDLE opened)
{
    static WCHAR dir[WIDE_PATH];
    size_t n = static_cast<size_t>(name_at - full);
    if (n < 3 || n >= WIDE_PATH)
        return LINK_UNSEEN;
    memcpy(dir, full, n * sizeof(WCHAR));
    dir[dir[n - 2] == L':' ? n : n - 1] = L'\0';
    const WCHAR *base = final_of_dir(dir);
    if (base && is_named(base, name_at, opened))
        return PLAIN;
    HANDLE h = open_any(full, FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
    bool itself = is_link(h);
    shut(h);
    return itself ? LINK_ITSELF : LINK_UNSEEN;
}

DWORD judge_file_link(const WCHAR *full, HANDLE target)
{
    static judges j;
    j.count = 0;
    return judge_link(full, j) && judges_may(j, target, FILE_RIGHTS) ? 0 : ERROR_SYMLINK_CLASS_DISABLED;
}
