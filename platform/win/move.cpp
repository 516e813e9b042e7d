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

/*
** Puts the names in dir on stable storage. Where the system cannot flush a
** directory by itself (no write access to it, or a file system that commits
** names with their files' own flush), the copy's flush did it.
*/
static bool flush_directory(const WCHAR *dir)
{
    // Copies go to one directory at a time: the one last flushed stays open.
    if (!cache.flushed_dir_path[0] || !same_text(dir, cache.flushed_dir_path)) {
        close(cache.flushed_dir);
        cache.flushed_dir_path[0] = L'\0';
        cache.flushed_dir = open_dir(dir, GENERIC_READ | GENERIC_WRITE, SHARE_ALL);
        if (cache.flushed_dir == INVALID_HANDLE_VALUE)
            return GetLastError() == ERROR_ACCESS_DENIED;
        lstrcpyW(cache.flushed_dir_path, dir);
    }
    if (FlushFileBuffers(cache.flushed_dir))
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

namespace {
/* One copy: both names, the source's directory index and open handle, and what each phase found. */
struct job {
    WCHAR source[WIDE_PATH], target[WIDE_PATH];
    WCHAR *source_name, *target_name;
    WCHAR dir[WIDE_PATH], name[MAX_PATH + 1];  // the source's directory and name
    WCHAR target_dir[WIDE_PATH], target_base[MAX_PATH + 1];
    dir_index *x;        // the source's directory
    slot *exact;         // the source's name there
    bool known_missing;  // the target is known not to stand
    HANDLE in;
    file_id before;  // the source when opened
    bool movable;    // moved by renaming, where nothing is lost by it
    bool link;       // a symbolic link, or a file one here leads to: never moved or deleted through
    bool checked;    // what stands at the target was looked at (check_target)
    bool replacing;  // a file stands at the target
    bool moved;      // the source itself was renamed to the target
    file_id copy;    // a real copy, as made
};
}  // namespace

/*
** Both names made full, both directories judged for links, and case twins
** refused, in the source's directory and beside the target: 0, or the
** error that refuses the copy.
*/
static DWORD check_names(job &j, LPCSTR from, LPCSTR to)
{
    if (!full_path(from, j.source, &j.source_name) || !full_path(to, j.target, &j.target_name))
        return GetLastError();
    lstrcpyW(j.target_dir, j.target);
    split(j.target_dir, j.target_base, j.target_dir + (j.target_name - j.target));
    // Case twins: neither moves while both stand there, whenever the other appeared.
    lstrcpyW(j.dir, j.source);
    split(j.dir, j.name, j.dir + (j.source_name - j.source));
    // Both directories reached through links only as far as their owners could go.
    DWORD refused = judge_dir(j.dir);
    if (refused || (refused = judge_dir(j.target_dir)))
        return refused;
    j.x = index_for(j.dir);
    if (!j.x || !index_current(j.x))
        return GetLastError();
    if (twin_of(j.x, j.name, &j.exact))
        return ERROR_DUP_NAME;
    // Nor does one made beside its twin after the twin was placed: it would take the twin's place.
    // A target directory that cannot be listed (no right to) is still written to, unindexed.
    dir_index *tx = index_for(j.target_dir);
    DWORD unlisted = tx ? 0 : GetLastError();
    if (unlisted == ERROR_PATH_NOT_FOUND || unlisted == ERROR_INVALID_NAME || unlisted == ERROR_DIRECTORY)
        return ERROR_PATH_NOT_FOUND;  // none there, or a file in its place
    slot *target_exact = nullptr, *other = nullptr;
    if (tx)
        twin_of(tx, j.target_base, &target_exact, &other);
    if (other && other->placed)
        return ERROR_DUP_NAME;
    // What this process knows is not there it need not look for; a rename without replacing makes sure.
    j.known_missing = tx && !target_exact && !other;
    return 0;
}

/*
** Opens the source, for deletion too where it may be moved, and reads what
** it is: 0, or the error that refuses the copy.
*/
static DWORD open_source(job &j)
{
    j.in = CreateFileW(j.source, GENERIC_READ | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                       nullptr);
    j.movable = j.in != INVALID_HANDLE_VALUE;
    if (!j.movable && (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED))
        j.in = CreateFileW(j.source, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
    if (j.in == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (!not_found(error))
            return error;
        // The package's path names another directory by now: the file is not gone, the path is.
        if (is_start(j.dir) && start_moved())
            return ERROR_PATH_NOT_FOUND;
        // Listed, yet nothing to open: a link that leads to no file.
        return j.exact && listed(j.dir, j.name) ? ERROR_CANT_RESOLVE_FILENAME : error;
    }
    if (!id_of(j.in, &j.before))
        return GetLastError();
    if (j.before.directory)
        return ERROR_ACCESS_DENIED;
    if (start_replaced(j.dir, j.exact, j.before))
        return ERROR_PATH_NOT_FOUND;
    // A link is followed only as platform.h allows.
    bool elsewhere = kind_of(j.source, j.source_name, j.in) != PLAIN;
    if (elsewhere)
        if (DWORD refused = judge_file_link(j.source, j.in))
            return refused;
    // Under Wine a handle is bound to the file a link leads to: moving or
    // deleting a link through it would move or delete that file, and one
    // another name here leads to would leave the link leading nowhere,
    // which Wine then lists no more. Such files get a real copy and stay.
    j.link = (j.exact && j.exact->shared && j.before.links == 1) || elsewhere;
    // Only a writable file with no other name moves: its deletion would follow and succeed.
    j.movable = j.movable && !j.link && !(j.before.attributes & FILE_ATTRIBUTE_READONLY) && j.before.links == 1;
    return 0;
}

/*
** What stands at the target: nothing, a file to replace (j.replacing), or
** the error that refuses the copy. Not looked at where the file moves to a
** name known to be free: the rename, which replaces nothing, makes sure
** (move_by_renaming), and a look would cost a call for every header.
*/
static DWORD check_target(job &j, BOOL fail_if_exists)
{
    j.replacing = false;
    j.checked = !(j.movable && j.known_missing);
    if (!j.checked)
        return 0;
    HANDLE existing = CreateFileW(j.target, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (existing == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : GetLastError();
    j.replacing = true;
    file_id there;
    DWORD error = 0;
    if (fail_if_exists)
        error = ERROR_FILE_EXISTS;
    else if (!id_of(existing, &there))
        error = GetLastError();
    else if (there.directory || (there.attributes & FILE_ATTRIBUTE_READONLY))
        error = ERROR_ACCESS_DENIED;
    else if (unchanged(there, j.before))
        // Already the file at the target: a link leading there; one file with
        // one name, moved there by another run meanwhile; with two, copied onto itself.
        error = j.link                ? ERROR_TOO_MANY_LINKS
                : j.before.links == 1 ? ERROR_FILE_NOT_FOUND
                                      : ERROR_SHARING_VIOLATION;
    close(existing);
    return error;
}

/* Renames the source to the target through its handle, after telling both indexes: as move_over. */
static DWORD rename_source(job &j, bool replacing)
{
    note_changing(j.source, j.source_name);
    note_changing(j.target, j.target_name);
    DWORD m = move_over(j.in, j.target, replacing);
    j.moved = m == 0;
    return m;
}

/*
** The source placed at the target by renaming (j.moved), where that loses
** nothing: 0, or the error that refuses the copy. A target not looked at is
** taken as free; found taken after all, it is looked at then.
*/
static DWORD move_by_renaming(job &j, BOOL fail_if_exists)
{
    if (!j.movable)
        return 0;
    if (!j.checked) {
        DWORD m = rename_source(j, false);
        if (m == 0 || m == ERROR_PATH_NOT_FOUND)
            return m;
        j.known_missing = false;
        if (DWORD error = check_target(j, fail_if_exists))
            return error;
    }
    DWORD m = rename_source(j, j.replacing);
    // The target changed between its check and the move: nothing replaced.
    return m == ERROR_CANCELLED ? 0 : m;
}

/* A real copy of the source written at the target, on stable storage before this returns: 0, or the error. */
static DWORD make_real_copy(job &j, BOOL fail_if_exists)
{
    SECURITY_ATTRIBUTES access;
    if (!copy_access(j.in, &access))
        return GetLastError();
    WCHAR temp[WIDE_PATH];
    note_changing(j.target, j.target_name);
    HANDLE out = create_temp(j.target_dir, temp, &access);
    if (out == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD error = copy_data(j.in, out, j.before.size);
    // The copy is of the file as it was, unchanged while it was read.
    file_id after;
    if (!error && (!id_of(j.in, &after) || !unchanged(j.before, after)))
        error = ERROR_FILE_INVALID;
    if (!error)
        error = keep_basic(out, j.before);
    // A file replaced gives way only to data on stable storage; the flush
    // after the rename puts the copy's name there too, before any deletion.
    if (!error && j.replacing && !FlushFileBuffers(out))
        error = GetLastError();
    bool renamed = false;
    // Only a target that was checked is replaced.
    if (!error && !(renamed = rename_over(out, j.target, j.replacing && !fail_if_exists)))
        error = GetLastError();
    if (!error && (!FlushFileBuffers(out) || !id_of(out, &j.copy)))
        error = GetLastError();  // in place, but not known to be durable: its source stays
    // The copy's name on stable storage too, before this call returns: its
    // source may be deleted next.
    if (!error && !flush_directory(j.target_dir))
        error = ERROR_WRITE_FAULT;
    if (error && !renamed)
        delete_through(out);
    close(out);
    release_private();
    return error;
}

/*
** Both names noted in their directories' indexes (a move also in the
** source directory's list of moves, for a twin that appears beside it),
** and the copy in the note of the last copy, for the DeleteFileA that follows.
*/
static void note_copy(const job &j)
{
    copy_note &last_copy = handoff.last_copy;
    note_added(j.target, j.target_name, true);
    if (j.moved) {
        note_moved(j.source, j.source_name, j.target, j.target_name, j.before);
        note_removed(j.source, j.source_name);
    }
    last_copy.pending = true;
    last_copy.moved = j.moved;
    last_copy.link = j.link;
    last_copy.in_start = !j.moved && is_start(j.dir);
    lstrcpyW(last_copy.source, j.source);
    last_copy.source_id = j.before;
    lstrcpyW(last_copy.target, j.target);
    last_copy.target_id = j.copy;
}

/* CopyFileA's phases, in the order of the contract's clauses (platform.h): 0, or the error. */
static DWORD copy_file(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    static job j;  // scratch for one call
    j.in = INVALID_HANDLE_VALUE;
    j.moved = false;
    DWORD error = check_names(j, from, to);
    if (!error)
        error = open_source(j);
    if (!error)
        error = check_target(j, fail_if_exists);
    if (!error)
        error = move_by_renaming(j, fail_if_exists);
    if (!error && !j.moved)
        error = make_real_copy(j, fail_if_exists);
    close(j.in);
    if (!error)
        note_copy(j);
    return error;
}

extern "C" BOOL WINAPI brelk_CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    handoff.last_copy.pending = false;
    DWORD error = copy_file(from, to, fail_if_exists);
    return error ? fail(error) : TRUE;
}

/* Whether the copy still stands at its target, the very file placed. */
static bool copy_stands(void)
{
    const copy_note &last_copy = handoff.last_copy;
    HANDLE h = CreateFileW(last_copy.target, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    file_id now;
    bool stands = h != INVALID_HANDLE_VALUE && id_of(h, &now) && unchanged(now, last_copy.target_id);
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
    copy_note &last_copy = handoff.last_copy;
    last_copy.pending = false;
    if (last_copy.moved) {
        // Moved in one rename, the name with it. Nothing is looked up: a
        // file put at the name since is a new one, as one put there after
        // this call would be, and looking up a name that is gone makes Wine
        // read the whole directory, each file.
        return TRUE;
    }
    // Deleting through the name would delete the file a link leads to, or
    // leave a link leading nowhere (copy_file: open_source).
    if (last_copy.link)
        return fail(ERROR_TOO_MANY_LINKS);
    HANDLE h = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // Not gone where the package's path names another directory by now.
        if (not_found(error) && last_copy.in_start && start_moved())
            return fail(ERROR_PATH_NOT_FOUND);
        return fail(error);  // gone, in use, or refused: the error says which
    }
    file_id now;
    if (!id_of(h, &now) || !unchanged(now, last_copy.source_id) || !copy_stands()) {
        close(h);
        return fail(ERROR_FILE_INVALID);
    }
    note_changing(path, name_at);
    DWORD error = delete_through(h);
    if (error)
        return fail(error);
    // The deletion is carried out when the handle closes, and a refusal
    // then (an immutable file under Wine) goes unreported: the very file
    // still at its name is a deletion refused.
    HANDLE still = CreateFileW(path, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    file_id after;
    bool stands = still != INVALID_HANDLE_VALUE && id_of(still, &after) && same_file(after, last_copy.source_id);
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

/*
** Brings back a file this run moved out of dir after a name folding alike
** had appeared beside it, so that the two stand side by side again and no
** later run puts one over the other: only the very file moved, unchanged,
** and only to its name if that is still free.
*/
bool undo_move(const WCHAR *dir, const settled &s)
{
    WCHAR back[WIDE_PATH];
    if (!join(back, dir, s.name))
        return false;
    HANDLE h = CreateFileW(s.target, GENERIC_READ | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    file_id now;
    bool same = h != INVALID_HANDLE_VALUE && id_of(h, &now) && unchanged(now, s.id) && now.links == 1;
    const WCHAR *back_name = back + lstrlenW(back) - lstrlenW(s.name);
    const WCHAR *target_name = s.target;
    for (const WCHAR *c = s.target; *c; ++c)
        if (*c == L'\\')
            target_name = c + 1;
    if (same)
        note_changing(back, back_name);
    // Renamed to its name spelled through Wine's Unix namespace: Win32's
    // spelling would resolve it to the twin, which differs only in case.
    WCHAR exact[WIDE_PATH];
    bool undone = same && rename_over(h, exact_spelling(dir, s.name, exact) ? exact : back, false);
    close(h);
    if (undone) {
        note_removed(s.target, target_name);
        note_added(back, back_name);
    }
    return undone;
}

extern "C" BOOL WINAPI brelk_DeleteFileA(LPCSTR path)
{
    WCHAR full[WIDE_PATH], *name_at;
    bool known = full_path(path, full, &name_at);
    if (known && handoff.last_copy.pending && same_text(full, handoff.last_copy.source))
        return delete_copied(full, name_at);
    handoff.last_copy.pending = false;
    // A name that would be read as another path is not deleted as one.
    if (!known && GetLastError() == ERROR_INVALID_NAME)
        return FALSE;
    if (DWORD refused = known ? name_itself(full, name_at) : 0)
        return fail(refused);
    if (known)
        note_changing(full, name_at);
    if (!DeleteFileA(path))
        return FALSE;
    if (known)
        note_removed(full, name_at);
    return TRUE;
}

extern "C" BOOL WINAPI brelk_MoveFileA(LPCSTR from, LPCSTR to)
{
    handoff.last_copy.pending = false;
    WCHAR source[WIDE_PATH], target[WIDE_PATH], *source_name, *target_name;
    bool known = full_path(from, source, &source_name) && full_path(to, target, &target_name);
    if (!known && GetLastError() == ERROR_INVALID_NAME)
        return FALSE;  // a name that would be read as another path is not moved as one
    DWORD refused = known ? name_itself(source, source_name) : 0;
    if (refused || (known && (refused = judge_dir_of(target, target_name))))
        return fail(refused);
    if (known) {
        note_changing(source, source_name);
        note_changing(target, target_name);
    }
    // A rename only: the system's MoveFileA copies across volumes, and its
    // copy takes the default access, not its source's. That copy is the
    // caller's to make (CopyFileA, then DeleteFileA), as on POSIX.
    if (!MoveFileExA(from, to, 0))
        return FALSE;
    if (known) {
        note_removed(source, source_name);
        note_added(target, target_name);
    }
    return TRUE;
}
