/*
** Directory search: FindFirstFileA, FindNextFileA and FindClose over
** readdir, with the Win32 wildcard rules of platform/wildcard.cpp. Besides
** the directory's entries, a search lists the names that stay in a run's
** private directory there (private.cpp): an aside left by a run, and
** a dead run's private directory this run cannot read.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "platform/wildcard.h"

namespace {
struct search {
    DIR *dir;
    dev_t dev;
    ino_t ino;
    char pattern[NAME_MAX + 1];
    unsigned kept_cursor;  // how far the names that stay there (cache.kept) were looked at
    bool settled;          // its listing ended, and what no watch vouched for was looked at
    std::vector<std::string> late;  // names yielded after the listing: a pair of case twins each
    size_t late_next;
};
}  // namespace

/* Describes name in the search's directory; false when it is gone. */
static bool describe(search *s, const char *name, WIN32_FIND_DATAA *found)
{
    struct stat st;
    int fd = dirfd(s->dir);
    // A link shows what it points to, as on Windows; a dangling one shows
    // as a plain file that no copy can read.
    if (fstatat(fd, name, &st, 0) != 0 && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    found->dwFileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    strcpy(found->cFileName, name);
    return true;
}

static bool wanted(search *s, const char *name)
{
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && wildcard_match(s->pattern, name) &&
           strlen(name) < sizeof(WIN32_FIND_DATAA::cFileName);
}

/*
** Hands the name yielded last to the copy or move of it that follows
** (handoff.offered): a name that stays elsewhere is refused there ("": the
** name yielded is a plain entry).
*/
static void offer(const char *name, DWORD refusal)
{
    snprintf(handoff.offered.name, sizeof handoff.offered.name, "%s", name);
    handoff.offered.refusal = refusal;
}

/*
** A file a run set aside and had to leave in its private directory
** (private.cpp) still belongs to this directory: its name is yielded,
** first those known when the search began and at the end those left
** meanwhile, and a copy of it fails, so that no run calls itself complete
** while it stands.
*/
static bool yield_kept_name(search *s, WIN32_FIND_DATAA *found)
{
    char name[MAX_PATH];
    DWORD refusal;
    while (next_kept_name(dirfd(s->dir), s->dev, s->ino, &s->kept_cursor, s->pattern, name, sizeof name, &refusal)) {
        if (!wanted(s, name))
            continue;
        found->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        strcpy(found->cFileName, name);
        offer(name, refusal);
        return true;
    }
    return false;
}

/*
** The listing ended: each file this run moved out of the directory, where
** no watch could vouch that no case twin stood beside it as it left, and
** beside whose name a twin now stands, is brought back, and both names are
** yielded, so that the run names both and neither takes the other's place
** (index_settle). As many as there are.
*/
static void settle(search *s)
{
    s->settled = true;
    struct stat st;
    if (fstat(dirfd(s->dir), &st) != 0)
        return;
    std::vector<unverified_move> back;
    index_settle(dirfd(s->dir), s->dev, s->ino, back);
    for (const auto &m : back) {
        if (undo_unverified(dirfd(s->dir), st, m) && wanted(s, m.name.c_str()))
            s->late.push_back(m.name);
        if (m.twin != m.name && wanted(s, m.twin.c_str()))
            s->late.push_back(m.twin);
    }
}

/*
** The next entry matching the search's pattern. False at the end (error
** ERROR_NO_MORE_FILES) or when reading the directory failed (its error).
*/
static bool next_match(search *s, WIN32_FIND_DATAA *found)
{
    offer("", 0);
    if (yield_kept_name(s, found))
        return true;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(s->dir);
        if (!entry) {
            if (errno) {
                SetLastError(from_errno(errno));
                return false;
            }
            break;
        }
        if (wanted(s, entry->d_name) && describe(s, entry->d_name, found))
            return true;
    }
    if (!s->settled)
        settle(s);
    while (s->late_next < s->late.size())
        if (describe(s, s->late[s->late_next++].c_str(), found))
            return true;
    if (yield_kept_name(s, found))
        return true;
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
}

extern "C" HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *found)
{
    char p[PATH_MAX];
    if (!to_posix(pattern, p))
        return INVALID_HANDLE_VALUE;
    const char *dir;
    const char *name = split_path(p, &dir);
    if (!*name || strlen(name) > NAME_MAX) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    search *s = new (std::nothrow) search;
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    strcpy(s->pattern, name);
    // Listed through links only as far as their owners could go.
    struct stat st;
    int fd = open_followed(AT_FDCWD, dir, true, st);
    s->dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!s->dir) {
        SetLastError(dir_error(errno));
        if (fd >= 0)
            close(fd);
        delete s;
        return INVALID_HANDLE_VALUE;
    }
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->kept_cursor = 0;
    s->settled = false;
    s->late_next = 0;
    recover_leftovers(dirfd(s->dir));
    if (!next_match(s, found)) {
        if (GetLastError() == ERROR_NO_MORE_FILES)
            SetLastError(ERROR_FILE_NOT_FOUND);
        closedir(s->dir);
        delete s;
        return INVALID_HANDLE_VALUE;
    }
    private_dirs_searching(true);
    return s;
}

extern "C" BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA *found)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return fail(ERROR_INVALID_PARAMETER);
    return next_match(static_cast<search *>(handle), found) ? TRUE : FALSE;
}

extern "C" BOOL FindClose(HANDLE handle)
{
    offer("", 0);
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return fail(ERROR_INVALID_PARAMETER);
    search *s = static_cast<search *>(handle);
    closedir(s->dir);
    delete s;
    private_dirs_searching(false);
    return TRUE;
}
