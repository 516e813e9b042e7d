/*
** The installation run: headers into INCLUDE, "mandelf.h" back to the top,
** libraries into LIB, then one closing message.
**
** A file is deleted from the package directory only after its copy has been
** made; anything that cannot be placed stays where it was and is counted,
** so that the closing message never calls a partial install a success, and
** names the first few such files with the reason each stayed.
*/
#include "installer/install.h"

#include "platform/wildcard.h"
#include "report/report.h"

enum { PATH_SIZE = 500, NAMED_MAX = 5, REASON_SIZE = 96, MESSAGE_SIZE = 2048 };

static char start_dir[PATH_SIZE];
static char install_root[PATH_SIZE];
static char target_path[PATH_SIZE];
static char *target_tail;
static char source_path[PATH_SIZE];

static unsigned left_behind;  // matched files that could not be placed
static bool stranded;         // the package directory could not be entered again

/* The first files left behind, as the closing message names them. */
static struct {
    char name[MAX_PATH];
    char reason[REASON_SIZE];
} named[NAMED_MAX];
static unsigned named_count;

static const struct {
    void (*run)(LPCSTR, LPCSTR);
    LPCSTR name;
    LPCSTR subdir;
} steps[] = {
    {relocate_files, "*.h", "\\INCLUDE"},
    {move_back, "mandelf.h", "\\INCLUDE"},
    {relocate_files, "*.lib", "\\LIB"},
};

/*
** Copies text to `at`, never past `last`. Returns the new end, or nullptr
** when the text did not fit (or `at` was already nullptr); the copy is
** terminated either way.
*/
static char *append(char *at, const char *last, LPCSTR text)
{
    if (!at)
        return nullptr;
    while (*text) {
        if (at == last) {
            *at = '\0';
            return nullptr;
        }
        *at++ = *text++;
    }
    *at = '\0';
    return at;
}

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

static char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/* Names compared as the file system compares them: ASCII letters without regard to case. */
static bool same_name(LPCSTR a, LPCSTR b)
{
    while (*a && lower(*a) == lower(*b))
        ++a, ++b;
    return *a == *b;
}

/*
** What the closing message says of a file that stayed. The platform's
** error is turned into a plain phrase; deleting is true when the file was
** copied to subdir but could not be removed from the package directory.
*/
static void explain(char *out, DWORD error, DWORD target_attributes, bool deleting, LPCSTR subdir)
{
    const char *last = out + REASON_SIZE - 1;
    char *end = out;
    *end = '\0';
    if (deleting) {
        end = append(end, last, "copied to ");
        end = append(end, last, subdir + 1);
        end = append(end, last, " but not removed: ");
    }
    switch (error) {
    case ERROR_ACCESS_DENIED:
        if (target_attributes & FILE_ATTRIBUTE_DIRECTORY)
            end = append(append(end, last, "a folder stands in its place in "), last, subdir + 1);
        else if (target_attributes & FILE_ATTRIBUTE_READONLY)
            end = append(append(end, last, "a read-only file stands in its place in "), last, subdir + 1);
        else
            append(end, last, "access denied");
        return;
    case ERROR_PATH_NOT_FOUND:
        end = append(end, last, "there is no folder ");
        append(end, last, subdir + 1);
        return;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        append(end, last, "the disk is full");
        return;
    case ERROR_FILENAME_EXCED_RANGE:
        append(end, last, "the path is too long");
        return;
    case ERROR_INVALID_NAME:
        append(end, last, "the name cannot be written as a Windows path");
        return;
    case ERROR_NOT_SUPPORTED:
        append(end, last, "not a regular file");
        return;
    case ERROR_FILE_INVALID:
        append(end, last, "the file changed during the install");
        return;
    case ERROR_FILE_EXISTS:
        append(end, last, "another file of that name was placed by this run");
        return;
    case ERROR_DUP_NAME:
        append(end, last, "another file's name differs from it only in letter case");
        return;
    case ERROR_SHARING_VIOLATION:
        append(end, last, "the file is in use");
        return;
    case ERROR_WRITE_FAULT:
        append(end, last, "the disk could not be written");
        return;
    default: {
        char number[12];
        char *digit = number + sizeof number - 1;
        *digit = '\0';
        for (DWORD n = error; n || digit == number + sizeof number - 1; n /= 10)
            *--digit = static_cast<char>('0' + n % 10);
        append(append(end, last, "error "), last, digit);
        return;
    }
    }
}

/* Counts a file left behind, and names it while there is room. */
static unsigned leave(LPCSTR name, DWORD error, DWORD target_attributes, bool deleting, LPCSTR subdir)
{
    ++left_behind;
    if (named_count == NAMED_MAX)
        return 1;
    // Shown as it is, but no control character may forge a line or a layout.
    char *out = named[named_count].name;
    size_t i = 0;
    for (; name[i] && i < MAX_PATH - 1; ++i)
        out[i] = static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f ? '?' : name[i];
    out[i] = '\0';
    explain(named[named_count].reason, error, target_attributes, deleting, subdir);
    ++named_count;
    return 1;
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
    HANDLE search = FindFirstFileA(target_path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    DWORD attributes = 0;
    do
        if (same_name(found.cFileName, name))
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

    // Searches on Windows also match a short 8.3 alias (foo.library shows as
    // FOO~1.LIB); only a long name that matches is ours to move.
    if (!wildcard_match(pattern, name))
        return 0;
    // A directory named like a header is not part of the package's files.
    if (found->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return 0;
    // A name no Windows path can spell cannot be copied by its name.
    if (has_backslash(name))
        return leave(name, ERROR_INVALID_NAME, 0, false, subdir);
    if (!put(target_path, target_tail, name))
        return brought_back(name, subdir) ? 0 : leave(name, ERROR_FILENAME_EXCED_RANGE, 0, false, subdir);
    if (!CopyFileA(name, target_path, FALSE)) {
        DWORD error = GetLastError();
        // Moved away by another run meanwhile: not this run's to count.
        if (gone(error))
            return 0;
        // "mandelf.h" belongs at the top, where a failed copy leaves it.
        if (brought_back(name, subdir))
            return 0;
        DWORD at_target = error == ERROR_ACCESS_DENIED ? target_attributes(name) : 0;
        // A read-only file placed by an earlier run refuses replacement, and
        // read-only protection is the user's to lift.
        if (read_only && (at_target & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == FILE_ATTRIBUTE_READONLY)
            return 0;
        return leave(name, error, at_target, false, subdir);
    }
    if (DeleteFileA(name))
        return 0;
    DWORD error = GetLastError();
    // A read-only file refuses deletion; it is then in both places and
    // nothing is lost, so this stays silent, as does "mandelf.h", which is
    // where it belongs. Any other refusal is counted.
    if (gone(error) || (read_only && error == ERROR_ACCESS_DENIED) || brought_back(name, subdir))
        return 0;
    return leave(name, error, 0, true, subdir);
}

static bool search_ended_normally(void)
{
    DWORD error = GetLastError();
    return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND;
}

void relocate_files(LPCSTR pattern, LPCSTR subdir)
{
    char *dir_end = put(target_path, put(target_path, target_path, install_root), subdir);
    if (dir_end && !SetCurrentDirectoryA(target_path))
        CreateDirectoryA(target_path, nullptr);

    // Copies are named relative to the package directory: if it cannot be
    // entered again, no name found from here on would mean the right file.
    if (!SetCurrentDirectoryA(start_dir)) {
        stranded = true;
        return;
    }
    target_tail = put(target_path, dir_end, "\\");

    // A search that breaks off cannot tell what it did not reach, so it is
    // run once more from the start; files already placed are gone from it,
    // and those it left are counted afresh.
    const unsigned left_before = left_behind, named_before = named_count;
    unsigned left = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        left_behind = left_before;
        named_count = named_before;
        left = 0;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(pattern, &found);
        if (search == INVALID_HANDLE_VALUE) {
            if (search_ended_normally())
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
        ++left_behind;
}

static bool already_exists(void)
{
    DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

/*
** Named by full paths rather than by entering subdir, so that a subdirectory
** that cannot be entered is never mistaken for one without the file.
*/
void move_back(LPCSTR name, LPCSTR subdir)
{
    char *dir_end = put(source_path, put(source_path, source_path, install_root), subdir);
    char *name_at = put(source_path, dir_end, "\\");
    // Longer than any path relocate_files could have placed the file at.
    if (!put(source_path, name_at, name))
        return;

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(source_path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    if (wildcard_match(name, found.cFileName) && put(source_path, name_at, found.cFileName) &&
        put(target_path, put(target_path, put(target_path, target_path, install_root), "\\"),
            found.cFileName)) {
        bool moved = MoveFileA(source_path, target_path);
        // A rename can fail where a copy works (INCLUDE on another volume).
        if (!moved && !already_exists() && CopyFileA(source_path, target_path, TRUE)) {
            DeleteFileA(source_path);  // refused, the file is in both places
            moved = true;
        }
        if (!moved && gone(GetLastError()))
            moved = true;  // another run brought it up first
        // A file already at the top (a read-only one that could not be
        // deleted) wins; any other failure leaves the file behind.
        if (!moved && !already_exists())
            leave(found.cFileName, GetLastError(), 0, false, subdir);
    }
    FindClose(search);
}

/* Writes n in decimal at at; hand-made, since a formatted print would triple the Windows program's size. */
static char *append_number(char *at, const char *last, unsigned n)
{
    char number[12];
    char *digit = number + sizeof number - 1;
    *digit = '\0';
    for (; n || digit == number + sizeof number - 1; n /= 10)
        *--digit = static_cast<char>('0' + n % 10);
    return append(at, last, digit);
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
    static char message[MESSAGE_SIZE];
    left_behind = 0;
    named_count = 0;
    stranded = false;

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
    put(install_root, install_root, start_dir);

    for (const auto &step : steps)
        step.run(step.name, step.subdir);
    SetCurrentDirectoryA(start_dir);

    if (stranded) {
        report_message("BRELK was not completely installed: the package directory could not be "
                       "entered again.",
                       MB_OK | MB_ICONERROR);
        return 1;
    }
    if (left_behind == 0) {
        report_message("BRELK successfully installed!", MB_OK);
        return 0;
    }
    const char *last = message + MESSAGE_SIZE - 1;
    char *end = append(message, last, "BRELK was not completely installed: ");
    end = append_number(end, last, left_behind);
    end = append(end, last,
                 left_behind == 1 ? " file could not be moved and was left in place"
                                  : " files could not be moved and were left in place");
    // The buffer holds NAMED_MAX names of the longest kind with their reasons.
    for (unsigned i = 0; i < named_count; ++i) {
        end = append(end, last, i == 0 ? ": " : ", ");
        end = append(append(append(end, last, named[i].name), last, " ("), last, named[i].reason);
        end = append(end, last, ")");
    }
    if (named_count && left_behind > named_count) {
        end = append(end, last, " and ");
        end = append_number(end, last, left_behind - named_count);
        end = append(end, last, " more");
    }
    append(end, last, ".");
    report_message(message, MB_OK | MB_ICONERROR);
    return 1;
}
