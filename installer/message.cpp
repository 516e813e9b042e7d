/*
** The closing message: counts the files a run leaves behind, keeps a few of
** them with the reason each stayed, and puts the text of the one box together.
*/
#include "installer/message.h"

#include "installer/append.h"
#include "report/printable.h"
#include "report/report.h"

#include <string.h>

enum { NAMED_MAX = 5, REASON_SIZE = 96, MESSAGE_SIZE = 2048 };

static unsigned left_behind;  // matched files that could not be placed

/*
** The files the closing message names: of all those left behind, the first
** few in byte order of the name as shown, then of the reason. The order the
** directory listed them in makes no difference to the message.
*/
struct named_file {
    char name[MAX_PATH];
    char reason[REASON_SIZE];
};
static named_file named[NAMED_MAX];
static unsigned named_count;
static named_file candidate;  // the file being counted, before it takes its place

/* What the last mark saw, for a rewind to it: a file named since may have pushed one out. */
static named_file marked[NAMED_MAX];
static unsigned marked_count;

void tally_reset(void)
{
    left_behind = 0;
    named_count = 0;
}

tally_mark tally_now(void)
{
    for (unsigned i = 0; i < named_count; ++i)
        marked[i] = named[i];
    marked_count = named_count;
    return {left_behind};
}

void tally_rewind(tally_mark mark)
{
    left_behind = mark.left;
    for (unsigned i = 0; i < marked_count; ++i)
        named[i] = marked[i];
    named_count = marked_count;
}

void count_unseen(void)
{
    ++left_behind;
}

/*
** What the closing message says of a file that stayed: the platform's
** error turned into a plain phrase.
*/
static void explain(char *out, DWORD error, DWORD target_attributes, bool deleting, LPCSTR subdir, bool back)
{
    const char *last = out + REASON_SIZE - 1;
    char *end = out;
    *end = '\0';
    if (deleting && back)
        end = append(append(append(end, last, "copied to the top level but not removed from "), last, subdir + 1), last,
                     ": ");
    else if (deleting)
        end = append(append(append(end, last, "copied to "), last, subdir + 1), last, " but not removed: ");
    switch (error) {
    case ERROR_ACCESS_DENIED:
        if (!(target_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
            append(end, last, "access denied");
            return;
        }
        end = append(end, last, target_attributes & FILE_ATTRIBUTE_DIRECTORY ? "a folder stands in its place"
                                                                             : "a read-only file stands in its place");
        // Where it stands: in the subdirectory, or at the top level for a file on its way back.
        append(append(end, last, back ? " at the top level" : " in "), last, back ? "" : subdir + 1);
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
    case ERROR_SHARING_VIOLATION:
        append(end, last, "the file is in use");
        return;
    case ERROR_DUP_NAME:
        append(end, last, "another file's name differs from it only in letter case");
        return;
    case ERROR_CANT_RESOLVE_FILENAME:
        append(end, last, "a link that leads to no file");
        return;
    case ERROR_SYMLINK_CLASS_DISABLED:
        append(end, last, "a link of another user's");
        return;
    case ERROR_SYMLINK_NOT_SUPPORTED:
        append(append(end, last, subdir + 1), last, " is a link of another user's");
        return;
    case ERROR_TOO_MANY_LINKS:
        append(end, last, "a symbolic link joins it to another file");
        return;
    case ERROR_WRITE_FAULT:
        append(end, last, "the disk could not be written");
        return;
    default:
#ifdef ERROR_POSIX_ERRNO_BASE
        // A system error with no Windows code of its meaning shows its own number.
        if (error - ERROR_POSIX_ERRNO_BASE < 4096u)
            error -= ERROR_POSIX_ERRNO_BASE;
#endif
        append_number(append(end, last, "error "), last, static_cast<unsigned>(error));
        return;
    }
}

/* Whether a comes before b in the message's order. */
static bool before(const named_file &a, const named_file &b)
{
    int by_name = strcmp(a.name, b.name);
    return by_name < 0 || (by_name == 0 && strcmp(a.reason, b.reason) < 0);
}

/* Puts the candidate among the named files, in order, while it is among the first NAMED_MAX. */
static void name_candidate(void)
{
    unsigned at = named_count;
    while (at > 0 && before(candidate, named[at - 1]))
        --at;
    if (at == NAMED_MAX)
        return;
    unsigned last = named_count < NAMED_MAX ? named_count : NAMED_MAX - 1;
    for (unsigned i = last; i > at; --i)
        named[i] = named[i - 1];
    named[at] = candidate;
    if (named_count < NAMED_MAX)
        ++named_count;
}

static unsigned count(LPCSTR name, DWORD error, DWORD target_attributes, bool deleting, LPCSTR subdir, bool back)
{
    ++left_behind;
    // Shown as it is, but nothing in it may forge a line or a layout.
    append_printable(candidate.name, candidate.name + MAX_PATH - 1, name);
    explain(candidate.reason, error, target_attributes, deleting, subdir, back);
    name_candidate();
    return 1;
}

unsigned count_left(LPCSTR name, DWORD error, DWORD target_attributes, bool deleting, LPCSTR subdir)
{
    return count(name, error, target_attributes, deleting, subdir, false);
}

unsigned count_left_back(LPCSTR name, DWORD error, DWORD top_attributes, bool deleting, LPCSTR subdir)
{
    return count(name, error, top_attributes, deleting, subdir, true);
}

int close_run(bool package_lost)
{
    static char message[MESSAGE_SIZE];
    if (package_lost) {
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
