/*
** The installation run: headers into INCLUDE, "mandelf.h" back to the top,
** libraries into LIB, then one closing message.
**
** A file is deleted from the package directory only after its copy has been
** made; anything that cannot be placed stays where it was and is counted
** (installer/message.cpp), so that the closing message never calls a
** partial install a success.
*/
#include "installer/install.h"

#include "installer/message.h"
#include "platform/fold.h"
#include "platform/wildcard.h"
#include "installer/append.h"
#include "report/report.h"

enum { PATH_SIZE = 500 };

static char start_dir[PATH_SIZE];
static char install_root[PATH_SIZE];
static char target_path[PATH_SIZE];
static char *target_tail;
static char source_path[PATH_SIZE];
static unsigned root_length;  // of install_root

static bool package_lost;  // the package directory could not be entered again

static const struct {
    void (*run)(LPCSTR, LPCSTR);
    LPCSTR name;
    LPCSTR subdir;
} steps[] = {
    {relocate_files, "*.h", "\\INCLUDE"},
    {move_back, "mandelf.h", "\\INCLUDE"},
    {relocate_files, "*.lib", "\\LIB"},
};

/* Appends text at `at` inside the path buffer buf. */
static char *put(char *buf, char *at, LPCSTR text)
{
    return append(at, buf + PATH_SIZE - 1, text);
}

static bool has_backslash(LPCSTR name)
{
    for (; *name; ++name)
        if (*name == '\\')
            return true;
    return false;
}

static bool same_text(LPCSTR a, LPCSTR b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

/*
** What follows install_root and its backslash in a path built on it. Files
** are named relative to the package directory, never through the path it
** was found at: a directory put at that path meanwhile is not the package.
*/
static LPCSTR relative(LPCSTR path)
{
    return path + root_length + 1;
}

/*
** Makes the package directory current again, as each step does before it
** touches anything. Once the start path names another directory (or none),
** the run touches nothing more.
*/
static bool enter_package(void)
{
    if (package_lost || !SetCurrentDirectoryA(start_dir))
        package_lost = true;
    return !package_lost;
}

/*
** A call failed as if a folder were missing: the package directory itself
** may be gone from its path (the Windows layer names files through it).
** Once it cannot be entered again, the run touches nothing more.
*/
static bool package_gone(DWORD error)
{
    return error == ERROR_PATH_NOT_FOUND && !enter_package();
}

/* Whether a later step of the run brings this file back out of subdir. */
static bool brought_back(LPCSTR name, LPCSTR subdir)
{
    for (const auto &step : steps)
        if (step.run == move_back && same_text(step.subdir, subdir) && wildcard_match(step.name, name))
            return true;
    return false;
}

/*
** The attributes of the file at target_path, or 0 when there is none. The
** search takes the name as a pattern, so only an entry of exactly that
** name counts: "a?.h" must not find "ab.h".
*/
static DWORD target_attributes(LPCSTR name)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(relative(target_path), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    DWORD attributes = 0;
    do  // names compared as the file system compares them: ASCII letters without regard to case
        if (same_folded(found.cFileName, name))
            attributes = found.dwFileAttributes;
    while (!attributes && FindNextFileA(search, &found));
    FindClose(search);
    return attributes;
}

static bool gone(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND;
}

/* Places one search result; returns 1 when it was left behind. */
static unsigned relocate_one(LPCSTR pattern, LPCSTR subdir, const WIN32_FIND_DATAA *found)
{
    LPCSTR name = found->cFileName;
    bool read_only = found->dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    if (package_lost)
        return 0;

    // Searches on Windows also match a short 8.3 alias (foo.library shows as
    // FOO~1.LIB); only a long name that matches is ours to move.
    if (!wildcard_match(pattern, name))
        return 0;
    // A directory named like a header is not part of the package's files.
    if (found->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return 0;
    // A name no Windows path can spell cannot be copied by its name.
    if (has_backslash(name))
        return count_left(name, ERROR_INVALID_NAME, 0, false, subdir);
    if (!put(target_path, target_tail, name))
        return brought_back(name, subdir) ? 0 : count_left(name, ERROR_FILENAME_EXCED_RANGE, 0, false, subdir);
    if (!CopyFileA(name, relative(target_path), FALSE)) {
        DWORD error = GetLastError();
        // Moved away by another run meanwhile: not this run's to count.
        if (gone(error) || package_gone(error))
            return 0;
        // "mandelf.h" belongs at the top, where a failed copy leaves it;
        // but one that is not the file it was (a leftover) is counted.
        if (brought_back(name, subdir) && error != ERROR_FILE_INVALID)
            return 0;
        DWORD at_target = error == ERROR_ACCESS_DENIED ? target_attributes(name) : 0;
        // A read-only file placed by an earlier run refuses replacement, and
        // read-only protection is the user's to lift.
        if (read_only && (at_target & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == FILE_ATTRIBUTE_READONLY)
            return 0;
        return count_left(name, error, at_target, false, subdir);
    }
    if (DeleteFileA(name))
        return 0;
    DWORD error = GetLastError();
    // A read-only file refuses deletion; it is then in both places and
    // nothing is lost, so this stays silent, as does "mandelf.h", which is
    // where it belongs. Any other refusal is counted.
    if (gone(error) || (read_only && error == ERROR_ACCESS_DENIED) || brought_back(name, subdir) ||
        package_gone(error))
        return 0;
    return count_left(name, error, 0, true, subdir);
}

static bool search_ended_normally(void)
{
    DWORD error = GetLastError();
    return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND;
}

void relocate_files(LPCSTR pattern, LPCSTR subdir)
{
    if (!enter_package())
        return;
    // Made when missing; one that stands already refuses, and is used.
    char *dir_end = put(target_path, put(target_path, target_path, install_root), subdir);
    if (dir_end)
        CreateDirectoryA(relative(target_path), nullptr);
    target_tail = put(target_path, dir_end, "\\");

    // A search that breaks off cannot tell what it did not reach, so it is
    // run once more from the start; files already placed are gone from it,
    // and those it left are counted afresh.
    const tally_mark before = tally_now();
    unsigned left = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        tally_rewind(before);
        left = 0;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(pattern, &found);
        if (search == INVALID_HANDLE_VALUE) {
            if (search_ended_normally() || package_gone(GetLastError()))
                return;
            continue;
        }
        do
            left += relocate_one(pattern, subdir, &found);
        while (FindNextFileA(search, &found));
        bool complete = search_ended_normally();
        FindClose(search);
        if (complete)
            return;
    }
    // Still broken: report at least one file, since some went unseen.
    if (!left)
        count_unseen();
}

static bool already_exists(DWORD error)
{
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

/*
** Moves the entry found in subdir (at source_path) up to target_path. A
** move that does not happen is counted, but where the top level already
** holds a file of that name, which wins (a read-only one that could not be
** deleted on its way down): a folder there is counted.
*/
static void bring_back(const WIN32_FIND_DATAA *found, LPCSTR subdir)
{
    LPCSTR name = found->cFileName;
    LPCSTR from = relative(source_path), to = relative(target_path);
    if (MoveFileA(from, to))
        return;
    DWORD error = GetLastError();
    // A rename can fail where a copy works (INCLUDE on another volume).
    if (!already_exists(error) && !gone(error)) {
        if (CopyFileA(from, to, TRUE)) {
            if (DeleteFileA(from))
                return;
            error = GetLastError();
            // Refused: the file is in both places. A read-only one stays
            // silently, as on its way down.
            bool read_only = found->dwFileAttributes & FILE_ATTRIBUTE_READONLY;
            if (!gone(error) && !(read_only && error == ERROR_ACCESS_DENIED))
                count_left_back(name, error, 0, true, subdir);
            return;
        }
        error = GetLastError();
    }
    if (gone(error))
        return;  // another run brought it up first
    if (!already_exists(error)) {
        count_left_back(name, error, 0, false, subdir);
        return;
    }
    DWORD at_top = target_attributes(name);
    if (at_top & FILE_ATTRIBUTE_DIRECTORY)
        count_left_back(name, ERROR_ACCESS_DENIED, at_top, false, subdir);
}

/*
** Named by paths through subdir rather than by entering it, so that a
** subdirectory that cannot be entered is never mistaken for one without the file.
*/
void move_back(LPCSTR name, LPCSTR subdir)
{
    if (!enter_package())
        return;
    char *dir_end = put(source_path, put(source_path, source_path, install_root), subdir);
    char *name_at = put(source_path, dir_end, "\\");
    // Longer than any path relocate_files could have placed the file at.
    if (!put(source_path, name_at, name))
        return;

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(relative(source_path), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    if (wildcard_match(name, found.cFileName) && put(source_path, name_at, found.cFileName) &&
        put(target_path, put(target_path, put(target_path, target_path, install_root), "\\"), found.cFileName))
        bring_back(&found, subdir);
    FindClose(search);
}

/* Whether the package directory can be listed; one that cannot would have every file counted wrongly. */
static bool readable(void)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("*", &found);
    if (search == INVALID_HANDLE_VALUE)
        return search_ended_normally();
    FindClose(search);
    return true;
}

int install_main(HINSTANCE, HINSTANCE, LPSTR, int)
{
    tally_reset();
    package_lost = false;

    DWORD length = GetCurrentDirectoryA(PATH_SIZE - 1, start_dir);
    if (length == 0 || length >= PATH_SIZE - 1) {
        // Without its own directory the run could not name a single file.
        start_dir[0] = '\0';
        report_message("BRELK was not installed: the current directory could not be read.",
                       MB_OK | MB_ICONERROR);
        return 1;
    }
    if (!readable()) {
        report_message("BRELK was not installed: the package directory could not be read.", MB_OK | MB_ICONERROR);
        return 1;
    }
    root_length = static_cast<unsigned>(put(install_root, install_root, start_dir) - install_root);

    for (const auto &step : steps)
        step.run(step.name, step.subdir);
    SetCurrentDirectoryA(start_dir);
    return close_run(package_lost);
}
