/*
** What a real copy keeps on Windows besides its data: its source's access
** control list, given to the temporary file as it is created (before any
** data is written), so that the copy never grants anyone more than its
** source did; its times; and its read-only, hidden, system and archive
** attributes.
**
** Under Wine the list stands for the Unix mode, and Wine reads a list back
** into a mode with a twist: the rights of an entry for the process's own
** user go to the file's owner and its group alike, those of Everyone to
** owner, group and others, and a mode's execute bit shows in no list (an
** owner who may write is shown with every right, execution among them).
** Handed back as it is, the list of a file readable by its owner alone
** (600) makes a copy its group may read and run (750 under umask 022), and
** one of 644 makes 755. So under Wine the list is rewritten: no right to
** execute, and the user's entries made for the descriptor's owner spelled
** as a SID no token holds (CREATOR OWNER), which Wine gives to the file's
** owner alone. The copy then has its source's owner's read and write
** rights and everyone's read and write rights, and no more: 600 and 640
** give 600, 644 and 755 give 644, 400 gives 400. Its owner is the
** process's user (Wine sets no other), and extended attributes are not
** kept (Wine reads none).
*/
#include "platform/win/layer.h"

typedef LONG(WINAPI *query_security_fn)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, ULONG *);
static const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
static const query_security_fn query_security = reinterpret_cast<query_security_fn>(
    reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQuerySecurityObject")));
static const bool under_wine = GetProcAddress(ntdll, "wine_get_version") != nullptr;

enum { DESCRIPTOR_MAX = 8192 };
union descriptor {
    SECURITY_DESCRIPTOR_RELATIVE sd;
    BYTE bytes[DESCRIPTOR_MAX];
};

// SIDs as bytes: revision, count of sub-authorities, a 6-byte authority, then the sub-authorities.
static const BYTE creator_owner[12] = {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};
static const BYTE everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

static DWORD sid_size(const BYTE *sid)
{
    return 8 + 4 * static_cast<DWORD>(sid[1]);
}

static bool same_sid(const BYTE *a, const BYTE *b)
{
    return a[1] == b[1] && memcmp(a, b, sid_size(a)) == 0;
}

/* A mask of rights as Wine reads it into a mode, without execution: generic rights spelled out. */
static DWORD without_execution(DWORD mask)
{
    return generic_mapped(mask & ~GENERIC_EXECUTE) & ~FILE_EXECUTE;
}

/*
** Under Wine: the entries of acl for owner (the process's user) and for
** Everyone, rewritten as above, appended at out; the new list's size.
*/
static DWORD rewrite_for_wine(const ACL *acl, const BYTE *owner, ACL *out)
{
    BYTE *put = reinterpret_cast<BYTE *>(out + 1);
    const BYTE *end = reinterpret_cast<const BYTE *>(out) + (DESCRIPTOR_MAX - 64);
    *out = {};
    out->AclRevision = ACL_REVISION;
    const BYTE *at = reinterpret_cast<const BYTE *>(acl + 1);
    for (WORD i = 0; i < acl->AceCount; ++i, at += reinterpret_cast<const ACE_HEADER *>(at)->AceSize) {
        const ACE_HEADER *ace = reinterpret_cast<const ACE_HEADER *>(at);
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_DENIED_ACE_TYPE)
            continue;
        const ACCESS_ALLOWED_ACE *entry = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(at);
        const BYTE *sid = reinterpret_cast<const BYTE *>(&entry->SidStart);
        const BYTE *as = owner && same_sid(sid, owner) ? creator_owner : same_sid(sid, everyone) ? everyone : nullptr;
        DWORD size = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid_size(creator_owner);
        if (!as || put + size > end)
            continue;  // Wine reads no other entry into a mode
        ACCESS_ALLOWED_ACE *copy = reinterpret_cast<ACCESS_ALLOWED_ACE *>(put);
        copy->Header.AceType = ace->AceType;
        copy->Header.AceFlags = 0;
        copy->Header.AceSize = static_cast<WORD>(size);
        // A denial only takes away: it stays whole.
        copy->Mask = ace->AceType == ACCESS_ALLOWED_ACE_TYPE ? without_execution(entry->Mask) : entry->Mask;
        CopyMemory(&copy->SidStart, as, sid_size(as));
        put += size;
        ++out->AceCount;
    }
    out->AclSize = static_cast<WORD>(put - reinterpret_cast<BYTE *>(out));
    return out->AclSize;
}

bool copy_access(HANDLE in, SECURITY_ATTRIBUTES *sa)
{
    // Scratch for one copy: the copy's descriptor is read when its temporary file is created (create_temp).
    static descriptor source, made;
    *sa = {};
    sa->nLength = sizeof *sa;
    ULONG need = 0;
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (!query_security || query_security(in, wanted, &source, sizeof source, &need) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);  // a copy whose access cannot be known is not made
        return false;
    }
    const SECURITY_DESCRIPTOR_RELATIVE &sd = source.sd;
    // No list: everyone may do everything with the source, and so with any copy.
    if (!(sd.Control & SE_DACL_PRESENT) || !sd.Dacl || sd.Dacl + sizeof(ACL) > need)
        return true;
    const ACL *acl = reinterpret_cast<const ACL *>(source.bytes + sd.Dacl);
    if (sd.Dacl + acl->AclSize > need)
        return true;
    made.sd = {};
    made.sd.Revision = SECURITY_DESCRIPTOR_REVISION;
    // Protected: the copy's directory adds nothing to the list.
    made.sd.Control = SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED;
    DWORD at = sizeof made.sd;
    if (under_wine) {
        made.sd.Owner = at;
        CopyMemory(made.bytes + at, creator_owner, sizeof creator_owner);
        at += sizeof creator_owner;
        made.sd.Dacl = at;
        rewrite_for_wine(acl, sd.Owner ? source.bytes + sd.Owner : nullptr, reinterpret_cast<ACL *>(made.bytes + at));
    } else {
        made.sd.Dacl = at;
        CopyMemory(made.bytes + at, acl, acl->AclSize);
    }
    sa->lpSecurityDescriptor = &made;
    return true;
}

DWORD keep_basic(HANDLE out, const file_id &source_id)
{
    const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    DWORD want = source_id.attributes & kept;
    FILE_BASIC_INFO now, basic = {};
    basic.LastWriteTime.QuadPart = source_id.written;
    basic.LastAccessTime.QuadPart = source_id.accessed;
    // Attributes are set only where they differ (0 leaves them): Wine,
    // told that a file is not read-only, also lets write whoever may read
    // it, as far as its umask allows, which the copy's list kept from them.
    bool known = GetFileInformationByHandleEx(out, FileBasicInfo, &now, sizeof now);
    if (want && (!known || (now.FileAttributes & kept) != want))
        basic.FileAttributes = want;
    return SetFileInformationByHandle(out, FileBasicInfo, &basic, sizeof basic) ? 0 : GetLastError();
}
