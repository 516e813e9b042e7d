/*
** What a real copy keeps besides the data: owner and group, extended
** attributes (ACLs among them, as system.posix_acl_access), mode, access
** and modification times; as a file moved by a rename keeps them all.
**
** Each is kept where the process may set it and the target's file system
** takes it; a copy never fails for want of one. A copy never gains rights
** by a loss: without the owner the setuid and setgid bits go, and without
** the ACL the group bits are only what the owning group was granted.
**
** Order matters: a change of owner or a write clears a file's capability
** attribute, and a change of mode rewrites an ACL's mask, so the owner goes
** first, then the attributes, then the mode, and the times last.
*/
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/posix/layer.h"

static const char acl_name[] = "system.posix_acl_access";

/* The permissions the owning group really has under an access ACL, or -1 if it holds none. */
static int acl_group_bits(const char *acl, size_t size)
{
    enum { GROUP_OBJ = 0x04, MASK = 0x10, HEADER = 4, ENTRY = 8 };
    int group = -1, mask = 7;
    for (size_t at = HEADER; at + ENTRY <= size; at += ENTRY) {
        uint16_t tag, perm;
        memcpy(&tag, acl + at, sizeof tag);  // little-endian on every Linux the program is built for
        memcpy(&perm, acl + at + 2, sizeof perm);
        if (tag == GROUP_OBJ)
            group = perm & 7;
        else if (tag == MASK)
            mask = perm & 7;
    }
    return group < 0 ? -1 : group & mask;
}

/*
** Copies every extended attribute of in that the process may read onto
** out. Returns the group bits to keep when in's ACL could not be kept, or
** -1 when nothing limits them.
*/
static int copy_attributes(int in, int out)
{
    // The kernel's own limits for a list of names and for one value.
    static char names[65536], value[65536];
    ssize_t listed = flistxattr(in, names, sizeof names);
    int group = -1;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        const char *name = names + at;
        ssize_t size = fgetxattr(in, name, value, sizeof value);
        if (size < 0)
            continue;
        if (fsetxattr(out, name, value, static_cast<size_t>(size), 0) == 0)
            continue;
        // Not allowed (trusted.* and security.* without privilege) or not
        // taken by this file system: that one is lost.
        if (strcmp(name, acl_name) == 0)
            group = acl_group_bits(value, static_cast<size_t>(size));
    }
    return group;
}

/*
** Whether out lies on a file system that keeps no modes (FAT through FUSE:
** chmod is not implemented there, every file has the mount's), where the
** one it has lets nobody but its owner read or write what mode withheld.
** Execute bits are the mount's, for every file alike. A copy that would
** let others read or write is refused (errno EACCES).
*/
static bool mode_of_its_own(int out, mode_t mode)
{
    if (errno != ENOSYS && errno != EPERM && errno != EOPNOTSUPP)
        return false;
    struct stat now;
    if (fstat(out, &now) != 0)
        return false;
    const mode_t others = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    if ((now.st_mode & others & ~mode) == 0)
        return true;
    errno = EACCES;
    return false;
}

bool keep_metadata(int in, const struct stat &st, int out)
{
    mode_t mode = st.st_mode & 07777;
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(out, st.st_uid, st.st_gid) != 0)
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    int group = copy_attributes(in, out);
    if (group >= 0)
        mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | static_cast<mode_t>(group << 3);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return (fchmod(out, mode) == 0 || mode_of_its_own(out, mode)) && futimens(out, times) == 0;
}
