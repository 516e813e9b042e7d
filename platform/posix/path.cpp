/*
** Paths and names: Win32 paths in POSIX spelling, the copies' open target
** directory, the directory a source lies in, and what identifies a file.
**
** A backslash in a Win32 path is a separator, so a directory whose own name
** holds one cannot be named by any Win32 path: the current directory then
** cannot be read, rather than being read as a different directory.
**
** Win32 file systems find a name without regard to ASCII case, and so does
** every path here: a component that does not exist as spelled is looked up
** among its directory's names case-folded, and an exact match always wins.
** So an existing `include` is entered for `INCLUDE`, and a copy onto
** `INCLUDE\X.H` replaces `include/x.h`. Looking a missing name up must not
** cost a directory scan each time, or a run would turn quadratic: the name
** index (index.cpp) reads each directory once and answers from then on.
*/
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "platform/posix/layer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* ---- The copies' target directory --------------------------------------- */

/*
** Held open while copies go there (cache.target_dir), so that a run looks
** each target directory up once, not once a file; forgotten when the
** current directory is set, since a relative name may then mean another one.
*/

int target_dir_for(const char *path, struct stat &st)
{
    auto &t = cache.target_dir;
    if (t.fd < 0 || (strcmp(path, t.name) != 0 && strcmp(path, t.spelled) != 0))
        return -1;
    st = t.st;
    return t.fd;
}

int current_target_dir(void)
{
    return cache.target_dir.fd;
}

void forget_target_dir(void)
{
    auto &t = cache.target_dir;
    if (t.fd >= 0)
        close(t.fd);
    t.fd = -1;
    t.name[0] = '\0';
    t.spelled[0] = '\0';
}

int open_target_dir(const char *name, const char *spelled, struct stat &st)
{
    auto &t = cache.target_dir;
    if (t.fd >= 0 && strcmp(name, t.name) == 0) {
        snprintf(t.spelled, sizeof t.spelled, "%s", spelled);
        st = t.st;
        return t.fd;
    }
    forget_target_dir();
    // Reached through links only as far as their owners could go: what is
    // judged is what stays open and takes the copies.
    t.fd = open_followed(AT_FDCWD, name, true, t.st);
    if (t.fd >= 0) {
        strcpy(t.name, name);
        snprintf(t.spelled, sizeof t.spelled, "%s", spelled);
        st = t.st;
        recover_leftovers(t.fd);
    }
    return t.fd;
}

/* ---- Names without regard to case ----------------------------------------- */

/*
** Rewrites the components of path that do not exist as spelled to the
** existing names they match without regard to case, if any (index.cpp
** finds them); an exact name always wins. True when the whole path then
** names an entry, whose lstat goes to st; false with errno otherwise.
*/
static bool resolve(char *path, struct stat &st, bool copy_target = false)
{
    // A copy's target in its open directory, whose index lists no name like
    // it: taken as missing without asking. A file another process puts at
    // that very name meanwhile is met by the placement, as one appearing
    // between a lookup and the rename always was: a move refuses to replace
    // it unchecked, a copy replaces it only with data on stable storage.
    char *slash = strrchr(path, '/');
    if (copy_target && slash && slash != path) {
        struct stat dir_st;
        *slash = '\0';
        bool none = target_dir_for(path, dir_st) >= 0 && index_lists_none(dir_st.st_dev, dir_st.st_ino, slash + 1);
        *slash = '/';
        if (none) {
            // The directory may have been matched as the caller spelled it
            // ("INCLUDE" for an existing "include"): the path must name it
            // as it exists, or the copy would open a directory not there.
            size_t dir_len = strlen(cache.target_dir.name);
            size_t base_len = strlen(slash + 1);
            if (dir_len + 1 + base_len >= PATH_MAX) {
                errno = ENAMETOOLONG;
                return false;
            }
            memmove(path + dir_len + 1, slash + 1, base_len + 1);
            memcpy(path, cache.target_dir.name, dir_len);
            path[dir_len] = '/';
            errno = ENOENT;
            return false;
        }
    }
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    char *base = slash ? slash + 1 : path;
    if (!*base || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        errno = ENOENT;
        return false;
    }
    // The directory the name lies in: the copies' open target directory,
    // which most lookups ask about, or opened here.
    int dirfd = -1;
    struct stat dir_st;
    bool opened = false;
    if (slash && slash != path) {
        *slash = '\0';
        dirfd = target_dir_for(path, dir_st);
        struct stat ignored;
        // A directory that is not there holds no variant either.
        if (dirfd < 0 && resolve(path, ignored)) {
            dirfd = target_dir_for(path, dir_st);
            if (dirfd < 0) {
                // A directory a link may not lead to holds no variant the run may use.
                dirfd = open_followed(AT_FDCWD, path, true, dir_st);
                opened = dirfd >= 0;
            }
        }
        *slash = '/';
    } else {
        dirfd = open(slash ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        opened = dirfd >= 0;
    }
    bool found = false;
    if (dirfd >= 0 && (!opened || fstat(dirfd, &dir_st) == 0))
        found = index_find_variant(dirfd, dir_st, base, st);
    if (opened)
        close(dirfd);
    if (!found)
        errno = ENOENT;
    return found;
}

void note_created(const char *path)
{
    char copy[PATH_MAX];
    const char *dir;
    strcpy(copy, path);
    const char *name = split_path(copy, &dir);
    struct stat st;
    if (stat(dir, &st) == 0)
        index_added(st.st_dev, st.st_ino, name);
}

/* A Win32 path in POSIX spelling, nothing looked up. */
bool spell_posix(LPCSTR path, char out[PATH_MAX])
{
    if (!path || !*path)
        return fail(ERROR_PATH_NOT_FOUND);
    size_t n = 0;
    for (; path[n]; ++n) {
        if (n == PATH_MAX - 1)
            return fail(ERROR_FILENAME_EXCED_RANGE);
        out[n] = path[n] == '\\' ? '/' : path[n];
    }
    out[n] = '\0';
    return true;
}

int look_up(char path[PATH_MAX], struct stat &st, bool copy_target)
{
    return resolve(path, st, copy_target) ? 0 : errno;
}

bool to_posix(LPCSTR path, char out[PATH_MAX])
{
    struct stat st;
    if (!spell_posix(path, out))
        return false;
    look_up(out, st);
    return true;
}

/* One lookup per directory, not per file: every source of a run lies in one (cache.parent). */
const parent_dir *parent_of(const char *path)
{
    char parent[PATH_MAX];
    const char *name;
    strcpy(parent, path);
    split_path(parent, &name);
    if (cache.parent.valid && strcmp(cache.parent.path, name) == 0)
        return &cache.parent;
    cache.parent.valid = stat(name, &cache.parent.st) == 0;
    if (!cache.parent.valid)
        return nullptr;
    strcpy(cache.parent.path, name);
    cache.parent.writable = faccessat(AT_FDCWD, name, W_OK | X_OK, AT_EACCESS) == 0;
    return &cache.parent;
}

void forget_lookups(void)
{
    cache.parent.valid = false;
    index_forget_all();
}
