/*
** One file's move on Windows: CopyFileA, DeleteFileA and MoveFileA, each
** keeping the contract of platform/platform.h and finished before it
** returns.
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
#include "platform/win/layer.h"

/* A note of the last copy, for the deletion of its source to check against; any other call forgets it. */
static struct {
    bool pending;
    bool moved;      // the source itself was renamed to the target
    name_kind kind;  // a link, and whether the link itself can be reached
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

/*
** The names' checks before a copy: neither case twin moves while both
** stand in the source's directory, nor does one made beside its twin after
** the twin was placed, which would take the twin's place. *exact gets the
** source's slot; *known_missing whether the index knows the target is not there.
*/
static DWORD check_names(const WCHAR *dir, const WCHAR *name, const WCHAR *target_dir, const WCHAR *target_base,
                         slot **exact, bool *known_missing)
{
    dir_index *x = index_for(dir);
    if (!x)
        return GetLastError();
    if (twin_of(x, name, exact))
        return ERROR_DUP_NAME;
    // A target directory that cannot be listed (no right to) is still written to, unindexed.
    dir_index *tx = index_for(target_dir);
    DWORD unlisted = tx ? 0 : GetLastError();
    if (unlisted == ERROR_PATH_NOT_FOUND || unlisted == ERROR_INVALID_NAME || unlisted == ERROR_DIRECTORY)
        return ERROR_PATH_NOT_FOUND;  // none there, or a file in its place
    slot *target_exact = nullptr, *other = nullptr;
    if (tx)
        twin_of(tx, target_base, &target_exact, &other);
    if (other && other->placed)
        return ERROR_DUP_NAME;
    // What this process knows is not there it need not look for; a rename without replacing makes sure.
    *known_missing = tx && !target_exact && !other;
    return 0;
}

/*
** Opens the source to be read, and for deletion too where it may be moved
** (*movable). A name that leads elsewhere is a link: followed only as
** platform.h allows, and never moved, since a rename through the handle
** would take what it leads to; *kind says which it is.
*/
static HANDLE open_source(const WCHAR *source, const WCHAR *source_name, const WCHAR *dir, const WCHAR *name,
                          bool indexed, bool *movable, name_kind *kind)
{
    HANDLE in = CreateFileW(source, GENERIC_READ | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    *movable = in != INVALID_HANDLE_VALUE;
    if (!*movable && (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED))
        in = CreateFileW(source, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // Listed, yet nothing to open: a link that leads to no file.
        if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && indexed && listed(dir, name))
            error = ERROR_CANT_RESOLVE_FILENAME;
        SetLastError(error);
        return in;
    }
    *kind = kind_of(source, source_name, in);
    if (*kind == PLAIN)
        return in;
    *movable = false;
    if (DWORD refused = judge_file_link(source, in)) {
        close(in);
        SetLastError(refused);
    }
    return in;
}

/*
** What stands at the target, when nothing was moved there: *replacing when
** something does, *copy its identity; an error where it may not be replaced.
*/
static DWORD check_target(const WCHAR *target, BOOL fail_if_exists, const file_id &before, bool *replacing,
                          file_id *copy)
{
    HANDLE existing = CreateFileW(target, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (existing == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : GetLastError();
    *replacing = true;
    DWORD error = 0;
    if (fail_if_exists)
        error = ERROR_FILE_EXISTS;
    else if (!id_of(existing, copy))
        error = GetLastError();
    else if (copy->directory || (copy->attributes & FILE_ATTRIBUTE_READONLY))
        error = ERROR_ACCESS_DENIED;
    else if (unchanged(*copy, before))
        // One file with one name: another run moved it there meanwhile. With two: copied onto itself.
        error = before.links == 1 ? ERROR_FILE_NOT_FOUND : ERROR_SHARING_VIOLATION;
    close(existing);
    return error;
}

/*
** A real copy of in (before its identity) to target, through a temporary
** file in a private directory of target_dir; *copy gets the copy's identity.
*/
static DWORD copy_real(HANDLE in, const file_id &before, const WCHAR *target, const WCHAR *target_dir,
                       bool replacing, BOOL fail_if_exists, file_id *copy)
{
    WCHAR temp[WIDE_PATH];
    file_id after;
    DWORD error = 0;
    HANDLE out = create_temp(target_dir, temp);
    if (out == INVALID_HANDLE_VALUE)
        return GetLastError();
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
    if (!error && (!FlushFileBuffers(out) || !id_of(out, copy)))
        error = GetLastError();  // in place, but not known to be durable: its source stays
    // The copy's name on stable storage too, before this call returns: its
    // source may be deleted next.
    if (!error && !flush_directory(target_dir))
        error = ERROR_WRITE_FAULT;
    if (error && !renamed)
        delete_through(out);
    close(out);
    release_private();
    return error;
}

/* The identity of the link at path itself, not of what it leads to. */
static bool link_identity(const WCHAR *path, file_id *id)
{
    HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool known = h != INVALID_HANDLE_VALUE && id_of(h, id);
    close(h);
    return known;
}

/* The note of a copy made, for the deletion of its source that follows. */
static void note_copy(bool moved, const WCHAR *source, const file_id &source_id, name_kind kind,
                      const WCHAR *target, const file_id &target_id)
{
    last.pending = true;
    last.moved = moved;
    last.kind = kind;
    lstrcpyW(last.source, source);
    last.source_id = source_id;
    lstrcpyW(last.target, target);
    last.target_id = target_id;
}

static DWORD copy_file(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    WCHAR source[WIDE_PATH], target[WIDE_PATH], dir[WIDE_PATH], name[MAX_PATH + 1];
    WCHAR *source_name, *target_name;
    if (!full_path(from, source, &source_name) || !full_path(to, target, &target_name))
        return GetLastError();
    WCHAR target_dir[WIDE_PATH], target_base[MAX_PATH + 1];
    lstrcpyW(target_dir, target);
    split(target_dir, target_base, target_dir + (target_name - target));
    lstrcpyW(dir, source);
    split(dir, name, dir + (source_name - source));
    // Both directories reached through links only as far as their owners could go.
    DWORD refused = judge_dir(dir);
    if (refused || (refused = judge_dir(target_dir)))
        return refused;
    slot *exact = nullptr;
    bool known_missing = false;
    if (DWORD error = check_names(dir, name, target_dir, target_base, &exact, &known_missing))
        return error;

    bool movable = false;
    name_kind kind = PLAIN;
    HANDLE in = open_source(source, source_name, dir, name, exact != nullptr, &movable, &kind);
    if (in == INVALID_HANDLE_VALUE)
        return GetLastError();
    file_id before = {}, copy = {}, link_id = {};
    DWORD error = 0;
    bool replacing = false, moved = false;
    if (!id_of(in, &before))
        error = GetLastError();
    else if (before.directory)
        error = ERROR_ACCESS_DENIED;
    else if (start_replaced(dir, exact, before))
        error = ERROR_PATH_NOT_FOUND;
    else if (kind == LINK_ITSELF && !link_identity(source, &link_id))
        error = ERROR_FILE_INVALID;  // the link itself is what its deletion will check
    // Only a writable file with no other name moves: its deletion would follow and succeed.
    movable = movable && !error && !(before.attributes & FILE_ATTRIBUTE_READONLY) && before.links == 1;
    if (!error && movable && known_missing) {
        DWORD m = move_over(in, target, false);
        moved = m == 0;
        if (m == ERROR_PATH_NOT_FOUND)
            error = m;
    }
    if (!error && !moved)
        error = check_target(target, fail_if_exists, before, &replacing, &copy);
    if (!error && !moved && movable) {
        DWORD m = move_over(in, target, replacing);
        moved = m == 0;
        if (m && m != ERROR_CANCELLED)
            error = m;  // the target changed between its check and the move: nothing replaced
    }
    if (!error && !moved)
        error = copy_real(in, before, target, target_dir, replacing, fail_if_exists, &copy);
    close(in);
    if (error)
        return error;
    if (moved)
        note_removed(source, source_name);
    note_added(target, target_name, true);
    note_copy(moved, source, kind == LINK_ITSELF ? link_id : before, kind, target, copy);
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
    // A link whose deletion would take what it leads to with it stays.
    if (last.kind == LINK_UNSEEN)
        return fail(ERROR_NOT_SUPPORTED);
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

/*
** 0 when the name full may be renamed or deleted as itself: its directory
** reached as platform.h allows, and the name no link that only what it
** leads to can be reached through (Wine), which the call would take instead.
*/
static DWORD name_itself(const WCHAR *full, const WCHAR *name_at)
{
    if (DWORD refused = judge_dir_of(full, name_at))
        return refused;
    HANDLE h = CreateFileW(full, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;  // nothing it leads to: the call acts on the name, or fails
    bool unseen = kind_of(full, name_at, h) == LINK_UNSEEN;
    close(h);
    return unseen ? ERROR_NOT_SUPPORTED : 0;
}

extern "C" BOOL WINAPI brelk_DeleteFileA(LPCSTR path)
{
    WCHAR full[WIDE_PATH], *name_at;
    bool known = full_path(path, full, &name_at);
    // A name Win32 would read as another file's is never passed on.
    if (!known && GetLastError() == ERROR_INVALID_NAME)
        return FALSE;
    if (known && last.pending && same_text(full, last.source))
        return delete_copied(full, name_at);
    last.pending = false;
    if (DWORD refused = known ? name_itself(full, name_at) : 0)
        return fail(refused);
    if (!DeleteFileA(path))
        return FALSE;
    if (known)
        note_removed(full, name_at);
    return TRUE;
}

extern "C" BOOL WINAPI brelk_MoveFileA(LPCSTR from, LPCSTR to)
{
    last.pending = false;
    WCHAR source[WIDE_PATH], target[WIDE_PATH], *source_name, *target_name;
    bool known = full_path(from, source, &source_name) && full_path(to, target, &target_name);
    if (!known && GetLastError() == ERROR_INVALID_NAME)
        return FALSE;
    DWORD refused = known ? name_itself(source, source_name) : 0;
    if (refused || (known && (refused = judge_dir_of(target, target_name))))
        return fail(refused);
    if (!MoveFileA(from, to))
        return FALSE;
    if (known) {
        note_removed(source, source_name);
        note_added(target, target_name);
    }
    return TRUE;
}
