/*
** The closing message: counts the files a run leaves behind, keeps the first
** few with the reason each stayed, and puts the text of the one box together.
*/
#include "installer/message.h"

#include "report/report.h"
#include "report/text.h"

enum { NAMED_MAX = 5, REASON_SIZE = 96, MESSAGE_SIZE = 2048 };

static unsigned left_behind;  // matched files that could not be placed

/* The first files left behind, as the closing message names them. */
static struct {
    char name[MAX_PATH];
    char reason[REASON_SIZE];
} named[NAMED_MAX];
static unsigned named_count;

void tally_reset(void)
{
    left_behind = 0;
    named_count = 0;
}

tally_mark tally_now(void)
{
    return {left_behind, named_count};
}

void tally_rewind(tally_mark mark)
{
    left_behind = mark.left;
    named_count = mark.named;
}

void leave_unseen(void)
{
    ++left_behind;
}

/*
** What the closing message says of a file that stayed: the platform's
** error turned into a plain phrase.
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
    case ERROR_SHARING_VIOLATION:
        append(end, last, "the file is in use");
        return;
    case ERROR_DUP_NAME:
        append(end, last, "another file's name differs from it only in letter case");
        return;
    case ERROR_CANT_RESOLVE_FILENAME:
        append(end, last, "a link that leads to no file");
        return;
    case ERROR_SYMLINK_NOT_SUPPORTED:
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

unsigned leave(LPCSTR name, DWORD error, DWORD target_attributes, bool deleting, LPCSTR subdir)
{
    ++left_behind;
    if (named_count == NAMED_MAX)
        return 1;
    // Shown as it is, but nothing in it may forge a line or a layout.
    append_printable(named[named_count].name, named[named_count].name + MAX_PATH - 1, name);
    explain(named[named_count].reason, error, target_attributes, deleting, subdir);
    ++named_count;
    return 1;
}

int close_run(bool stranded)
{
    static char message[MESSAGE_SIZE];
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
