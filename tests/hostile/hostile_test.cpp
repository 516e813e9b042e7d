// The POSIX program on packages that only a Unix system can make: other
// owners, setuid files, directories the user may enter but not list or not
// write, immutable files, names that are patterns. Run as root and, where a
// case needs it, as an unprivileged user; a case the machine cannot set up
// is skipped with the reason.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "e2e/fixture.h"

using namespace fixture;

namespace {

const uid_t nobody = 65534;
const uid_t other = 65533;
const char ok[] = "BRELK successfully installed!";

std::string left(const std::string &names)
{
    return std::string("BRELK was not completely installed: 1 file could not be moved and was left in place: ") +
           names + ".";
}

struct Case {
    const char *name;
    bool unprivileged;  // run as an unprivileged user rather than root
    Tree before;
    std::function<std::string(const fs::path &)> prepare;  // returns why it cannot, or ""
    const char *package = "package";                        // the package directory, below the temporary one
    std::string message;
    int status;
    std::function<void(const fs::path &)> check;
};

void own(const fs::path &p, uid_t uid)
{
    if (lchown(p.c_str(), uid, uid) != 0)
        throw std::runtime_error("chown " + p.string() + ": " + strerror(errno));
}

void own_all(const fs::path &root, uid_t uid)
{
    own(root, uid);
    for (const auto &e : fs::recursive_directory_iterator(root))
        own(e.path(), uid);
}

struct stat stat_of(const fs::path &p)
{
    struct stat st = {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
}

std::string chattr(const char *flags, const fs::path &p)
{
    std::string command = std::string("chattr ") + flags + " '" + p.string() + "' 2>/dev/null";
    return system(command.c_str()) == 0 ? "" : "chattr is not supported on this file system";
}

/* An access ACL granting user 65533 read and write, in the kernel's own encoding. */
std::string acl_value()
{
    std::string v;
    auto put32 = [&](uint32_t x) { v.append(reinterpret_cast<const char *>(&x), 4); };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        v.append(reinterpret_cast<const char *>(&tag), 2);
        v.append(reinterpret_cast<const char *>(&perm), 2);
        put32(id);
    };
    put32(2);
    entry(0x01, 6, ~0u);   // owner
    entry(0x02, 6, other); // a named user
    entry(0x04, 4, ~0u);   // owning group
    entry(0x10, 6, ~0u);   // mask
    entry(0x20, 4, ~0u);   // others
    return v;
}

std::string xattr(const fs::path &p, const char *name)
{
    char value[256];
    ssize_t n = lgetxattr(p.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("(none: ") + strerror(errno) + ")" : std::string(value, static_cast<size_t>(n));
}

/* Gives p an extended attribute of each kind the root user may set, and an ACL; "" or why it cannot. */
std::string decorate(const fs::path &p)
{
    std::string acl = acl_value();
    if (setxattr(p.c_str(), "user.origin", "package", 7, 0) != 0)
        return std::string("no user extended attributes here: ") + strerror(errno);
    if (setxattr(p.c_str(), "trusted.origin", "root's", 6, 0) != 0 ||
        setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        return std::string("no trusted attributes or ACLs here: ") + strerror(errno);
    return "";
}

void expect_decorated(const fs::path &p)
{
    EXPECT_EQ(xattr(p, "user.origin"), "package");
    EXPECT_EQ(xattr(p, "trusted.origin"), "root's");
    EXPECT_EQ(xattr(p, "system.posix_acl_access"), acl_value());
    EXPECT_EQ(stat_of(p).st_mode & 07777, 0664u) << "the group bits show the ACL's mask";
}

const char private_name[] = ".brelk-install-00112233445566778899aabbccddeeff";
int held_lock = -1;  // the lock of a run that is still alive, held by this test

/* Makes what a run leaves in its private directory: its owner text and a version of a header set aside. */
std::string leave_private(const fs::path &p, bool alive, const char *name = "x.h")
{
    fs::path dir = p / private_name;
    fs::create_directories(dir / "aside");
    std::ofstream(dir / "owner") << "brelk-install private directory " << private_name << "\n";
    std::ofstream(dir / "aside" / name) << "saved anew";
    if (alive) {
        held_lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held_lock < 0 || flock(held_lock, LOCK_EX) != 0)
            return std::string("cannot lock: ") + strerror(errno);
    }
    return "";
}

void expect_private_kept(const fs::path &p, const char *name = "x.h")
{
    std::ifstream in(p / private_name / "aside" / name);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "saved anew");
    if (held_lock >= 0)
        close(held_lock);
    held_lock = -1;
}

const std::string unreadable_private =
    std::string("BRELK was not completely installed: 2 files could not be moved and were left in place: ") +
    private_name + "/*.h (access denied), " + private_name + "/*.lib (access denied).";

Case cases[] = {
    {"RootKeepsTheOwnersSetuidFile",
     false,
     {file("tool.h", "#!/bin/sh\n"), file("z.lib", "z")},
     [](const fs::path &p) {
         own_all(p, nobody);
         chmod((p / "tool.h").c_str(), 04755);
         // A second name makes this a real copy rather than a new name.
         fs::create_hard_link(p / "z.lib", p / "z.second");
         return std::string();
     },
     "package",
     ok,
     0,
     [](const fs::path &p) {
         struct stat tool = stat_of(p / "INCLUDE/tool.h"), lib = stat_of(p / "LIB/z.lib");
         EXPECT_EQ(tool.st_uid, nobody);
         EXPECT_EQ(tool.st_mode & 07777, 04755u);
         EXPECT_EQ(lib.st_uid, nobody) << "a real copy keeps the owner too";
         EXPECT_EQ(lib.st_gid, nobody);
     }},
    {"UnprivilegedCopyOfAnothersSetuidFileLosesTheBit",
     true,
     {file("tool.h", "#!/bin/sh\n"), dir("INCLUDE"), dir("LIB")},
     [](const fs::path &p) {
         // A second name makes this a real copy rather than a move.
         fs::create_hard_link(p / "tool.h", p / "tool.second");
         own_all(p, nobody);
         own(p / "tool.h", other);
         chmod((p / "tool.h").c_str(), 06755);
         return std::string();
     },
     "package",
     ok,
     0,
     [](const fs::path &p) {
         struct stat tool = stat_of(p / "INCLUDE/tool.h");
         EXPECT_EQ(tool.st_uid, nobody);
         EXPECT_EQ(tool.st_mode & 07777, 0755u) << "no setuid or setgid bit on a copy of another's file";
         EXPECT_FALSE(fs::exists(p / "tool.h"));
     }},
    // With one name it is moved, as mv moves it: the same file, owner and
    // bits unchanged, so nothing gains a right it did not have.
    {"UnprivilegedMoveOfAnothersSetuidFileKeepsIt",
     true,
     {file("tool.h", "#!/bin/sh\n"), dir("INCLUDE"), dir("LIB")},
     [](const fs::path &p) {
         own_all(p, nobody);
         own(p / "tool.h", other);
         chmod((p / "tool.h").c_str(), 06755);
         return std::string();
     },
     "package",
     ok,
     0,
     [](const fs::path &p) {
         struct stat tool = stat_of(p / "INCLUDE/tool.h");
         EXPECT_EQ(tool.st_uid, other);
         EXPECT_EQ(tool.st_mode & 07777, 06755u);
         EXPECT_FALSE(fs::exists(p / "tool.h"));
     }},
    {"PackageDirectoryWithABackslashInItsName",
     false,
     {file("x\\y/a.h", "real"), file("x/y/b.h", "other")},
     nullptr,
     "x\\y",
     "BRELK was not installed: the current directory could not be read.",
     1,
     [](const fs::path &p) {
         EXPECT_TRUE(fs::exists(p / "a.h"));
         EXPECT_FALSE(fs::exists(p / "INCLUDE"));
         EXPECT_TRUE(fs::exists(p.parent_path() / "x/y/b.h")) << "the look-alike directory is not sorted";
         EXPECT_FALSE(fs::exists(p.parent_path() / "x/y/INCLUDE"));
     }},
    {"ImmutableHeader",
     false,
     {file("x.h", "x"), file("y.h", "y")},
     [](const fs::path &p) { return chattr("+i", p / "x.h"); },
     "package",
     left("x.h (copied to INCLUDE but not removed: access denied)"),
     1,
     [](const fs::path &p) {
         chattr("-i", p / "x.h");
         EXPECT_TRUE(fs::exists(p / "x.h"));
         EXPECT_TRUE(fs::exists(p / "INCLUDE/x.h"));
         EXPECT_FALSE(fs::exists(p / "y.h"));
         struct stat a = stat_of(p / "x.h"), b = stat_of(p / "INCLUDE/x.h");
         EXPECT_NE(a.st_ino, b.st_ino) << "the two places must be two files";
     }},
    {"PackageDirectoryTheUserCannotWrite",
     true,
     {file("x.h", "x"), dir("INCLUDE"), dir("LIB")},
     [](const fs::path &p) {
         own_all(p, nobody);
         chmod(p.c_str(), 0555);
         return std::string();
     },
     "package",
     left("x.h (copied to INCLUDE but not removed: access denied)"),
     1,
     [](const fs::path &p) {
         EXPECT_TRUE(fs::exists(p / "x.h"));
         EXPECT_TRUE(fs::exists(p / "INCLUDE/x.h"));
     }},
    {"StickyDirectoryWithAnotherUsersHeader",
     true,
     {file("theirs.h", "t"), dir("INCLUDE"), dir("LIB")},
     [](const fs::path &p) {
         chmod(p.c_str(), 01777);
         own(p / "theirs.h", other);
         own(p / "INCLUDE", nobody);
         own(p / "LIB", nobody);
         return std::string();
     },
     "package",
     left("theirs.h (copied to INCLUDE but not removed: access denied)"),
     1,
     [](const fs::path &p) {
         EXPECT_TRUE(fs::exists(p / "theirs.h"));
         EXPECT_TRUE(fs::exists(p / "INCLUDE/theirs.h"));
     }},
    {"ReadOnlyHeaderNamedWithAWildcard",
     false,
     // The copy fails on the folder; the read-only "ab.h" beside it, which
     // the name also matches as a pattern, is not an earlier copy of it.
     {readonly("a?.h", "mine"), dir("INCLUDE/a?.h"), readonly("INCLUDE/ab.h", "another"), readonly("INCLUDE/ac.h", "c"),
      dir("LIB")},
     nullptr,
     "package",
     left("a?.h (a folder stands in its place in INCLUDE)"),
     1,
     [](const fs::path &p) {
         EXPECT_TRUE(fs::exists(p / "a?.h"));
         EXPECT_TRUE(fs::exists(p / "INCLUDE/ab.h"));
     }},
    // Only a case-sensitive disk holds both: neither moves, both are
    // counted, and an older header in INCLUDE stays as it was, even when
    // the unprivileged user may not list INCLUDE.
    {"HeadersThatDifferOnlyInCase",
     true,
     {file("a.h", "lower"), file("A.h", "upper"), file("INCLUDE/A.H", "old"), dir("LIB")},
     [](const fs::path &p) {
         own_all(p, nobody);
         chmod((p / "INCLUDE").c_str(), 0333);
         return std::string();
     },
     "package",
     "",
     1,
     [](const fs::path &p) {
         chmod((p / "INCLUDE").c_str(), 0755);
         for (auto [name, content] : {std::pair{"a.h", "lower"}, {"A.h", "upper"}, {"INCLUDE/A.H", "old"}}) {
             std::ifstream in(p / name);
             std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             EXPECT_EQ(got, content) << name;
         }
         EXPECT_EQ(std::distance(fs::directory_iterator(p / "INCLUDE"), fs::directory_iterator()), 1);
     }},
    // A name that stands but leads to no file is no file moved away: it is counted.
    {"DanglingLinkNamedLikeAHeader",
     false,
     {file("x.h", "x")},
     [](const fs::path &p) {
         fs::create_symlink("nowhere", p / "gone.h");
         return std::string();
     },
     "package",
     left("gone.h (a link that leads to no file)"),
     1,
     [](const fs::path &p) {
         EXPECT_TRUE(fs::is_symlink(p / "gone.h"));
         EXPECT_TRUE(fs::exists(p / "INCLUDE/x.h"));
     }},
    {"LinkLoopNamedLikeAHeader",
     false,
     {file("x.h", "x")},
     [](const fs::path &p) {
         fs::create_symlink("loop.h", p / "loop.h");
         return std::string();
     },
     "package",
     left("loop.h (a link that leads to no file)"),
     1,
     [](const fs::path &p) {
         EXPECT_TRUE(fs::is_symlink(p / "loop.h"));
         EXPECT_TRUE(fs::exists(p / "INCLUDE/x.h"));
     }},
    // A real copy keeps what a rename would: extended attributes and the ACL.
    {"AttributesAndAclOfAHeaderWithASecondName",
     false,
     {file("x.h", "x"), file("z.lib", "z")},
     [](const fs::path &p) {
         fs::create_hard_link(p / "x.h", p / "x.second");
         return decorate(p / "x.h");
     },
     "package",
     ok,
     0,
     [](const fs::path &p) {
         EXPECT_NE(stat_of(p / "INCLUDE/x.h").st_ino, stat_of(p / "x.second").st_ino) << "not a real copy";
         expect_decorated(p / "INCLUDE/x.h");
     }},
    {"AttributesAndAclAcrossFileSystems",
     false,
     {file("x.h", "x"), file("z.lib", "z"), file("mandelf.h", "m")},
     [](const fs::path &p) {
         fs::create_directory(p / "INCLUDE");
         if (mount("brelk-test", (p / "INCLUDE").c_str(), "tmpfs", 0, "mode=0755") != 0)
             return std::string("cannot mount a tmpfs here: ") + strerror(errno);
         std::string why = decorate(p / "x.h");
         if (!why.empty())
             umount2((p / "INCLUDE").c_str(), MNT_DETACH);
         return why;
     },
     "package",
     ok,
     0,
     [](const fs::path &p) {
         EXPECT_FALSE(fs::exists(p / "x.h"));
         expect_decorated(p / "INCLUDE/x.h");
         EXPECT_TRUE(fs::exists(p / "mandelf.h")) << "copied back up from the other file system";
         EXPECT_FALSE(fs::exists(p / "INCLUDE/mandelf.h"));
         EXPECT_EQ(std::distance(fs::directory_iterator(p / "INCLUDE"), fs::directory_iterator()), 1)
             << "a private directory outlived its run";
         umount2((p / "INCLUDE").c_str(), MNT_DETACH);
     }},
    // A run's private directory: while its run holds the lock, nobody else's
    // business; once the lock is free, a version set aside there that is
    // not known to be a copied file stays and is named, run after run.
    {"PrivateDirectoryOfALiveRun",
     false,
     {file("y.h", "y")},
     [](const fs::path &p) { return leave_private(p, true); },
     "package",
     ok,
     0,
     [](const fs::path &p) { expect_private_kept(p); }},
    {"PrivateDirectoryOfADeadRun",
     false,
     {file("y.h", "y")},
     [](const fs::path &p) { return leave_private(p, false); },
     "package",
     left("x.h (the file changed during the install)"),
     1,
     [](const fs::path &p) {
         expect_private_kept(p);
         EXPECT_TRUE(fs::exists(p / "INCLUDE/y.h"));
         EXPECT_FALSE(fs::exists(p / "INCLUDE/x.h")) << "an aside is never put in place";
     }},
    // The one header that belongs at the top is named too.
    {"PrivateDirectoryOfADeadRunHoldingMandelf",
     false,
     {file("INCLUDE/mandelf.h", "m")},
     [](const fs::path &p) { return leave_private(p, false, "mandelf.h"); },
     "package",
     left("mandelf.h (the file changed during the install)"),
     1,
     [](const fs::path &p) {
         expect_private_kept(p, "mandelf.h");
         EXPECT_TRUE(fs::exists(p / "mandelf.h"));
     }},
    // A dead run's private directory that this run cannot read may hold the
    // only copy of a file: named, with its reason, and never a success.
    {"PrivateDirectoryOfADeadRootRunTheUserCannotRead",
     true,
     {file("y.h", "y")},
     [](const fs::path &p) {
         std::string why = leave_private(p, false);
         own_all(p, nobody);
         own_all(p / private_name, 0);
         chmod((p / private_name).c_str(), 0700);
         return why;
     },
     "package",
     unreadable_private,
     1,
     [](const fs::path &p) {
         expect_private_kept(p);
         EXPECT_TRUE(fs::exists(p / "INCLUDE/y.h"));
     }},
    {"OwnPrivateDirectoryOfADeadRunMadeUnreadable",
     true,
     {file("y.h", "y")},
     [](const fs::path &p) {
         std::string why = leave_private(p, false);
         own_all(p, nobody);
         chmod((p / private_name).c_str(), 0);
         return why;
     },
     "package",
     unreadable_private,
     1,
     [](const fs::path &p) {
         EXPECT_EQ(stat_of(p / private_name).st_mode & 07777, 0u) << "the user's own mode is the user's";
         expect_private_kept(p);
         EXPECT_TRUE(fs::exists(p / "INCLUDE/y.h"));
     }},
    {"PackageDirectoryThatCannotBeListed",
     true,
     {file("x.h", "x"), file("y.h", "y")},
     [](const fs::path &p) {
         own_all(p, nobody);
         chmod(p.c_str(), 0333);
         return std::string();
     },
     "package",
     "BRELK was not installed: the package directory could not be read.",
     1,
     [](const fs::path &p) {
         chmod(p.c_str(), 0755);
         EXPECT_TRUE(fs::exists(p / "x.h"));
         EXPECT_FALSE(fs::exists(p / "INCLUDE"));
     }},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Hostile : public testing::TestWithParam<Case> {};

TEST_P(Hostile, NothingLostAndTheOutcomeIsTold)
{
    const Case &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to set owners and to become another user";
    const char *program = getenv("BRELK_PROGRAM");
    ASSERT_NE(program, nullptr) << "BRELK_PROGRAM is not set";

    TempDir temp;
    chmod(temp.path().c_str(), 0755);  // reachable by the unprivileged user
    fs::path root = temp.path() / "top";
    fs::path package = root / c.package;
    fs::create_directories(package);
    // The tree is the package's own, but where the package's name is the point.
    build(std::string(c.package) == "package" ? package : root, c.before);
    if (c.prepare) {
        std::string why = c.prepare(package);
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    // The program must be reachable by the unprivileged user as well.
    fs::path copy = temp.path() / "brelk-install";
    fs::copy_file(program, copy);
    chmod(copy.c_str(), 0755);
    std::vector<std::string> argv;
    if (c.unprivileged)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                "--clear-groups"};
    argv.push_back(copy.string());
    Outcome o = run(package, argv, 60);
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, c.status);
    std::string message = c.message;
    if (message.empty()) {  // the order the twins are named in is the listing's
        const std::string twin = " (another file's name differs from it only in letter case)";
        std::string first = o.err.find("a.h" + twin) < o.err.find("A.h" + twin) ? "a.h" : "A.h";
        message = std::string("BRELK was not completely installed: 2 files could not be moved and were left in "
                              "place: ") +
                  first + twin + ", " + (first == "a.h" ? "A.h" : "a.h") + twin + ".";
    }
    EXPECT_EQ(c.status ? o.err : o.out, "brelk-install: " + message + "\n");
    c.check(package);
}

INSTANTIATE_TEST_SUITE_P(Packages, Hostile, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
