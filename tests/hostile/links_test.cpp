// Links in a package that root runs the program in, made by the package's
// owner, an unprivileged user: a link is followed only where it is the
// runner's own or where its owner could go where it leads themselves.
// BRELK_PROGRAM names the program; BRELK_LAUNCHER, where set, starts it (the
// Windows program under Wine) and BRELK_CAPTION is the caption it shows.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/fixture.h"

using namespace fixture;

namespace {

const uid_t nobody = 65534;
const char ok[] = "BRELK successfully installed!";
const char secret[] = "root's secret";

std::string left(const std::string &names)
{
    return std::string("BRELK was not completely installed: 1 file could not be moved and was left in place: ") +
           names + ".";
}

std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

/* What the Windows program under Wine does instead, where it differs. */
struct Differs {
    const char *why = nullptr;
    std::string message;
    int status = 0;
    std::function<void(const fs::path &top)> check;
};

/* Everything below top, as made: top holds the package and what is root's beside it. */
struct Case {
    const char *name;
    uid_t owner;        // of the package and every link made in it
    bool unprivileged;  // run as the package's owner rather than as root
    Tree top;           // made by root; "package/..." becomes the owner's
    std::function<std::string(const fs::path &top)> prepare;  // links, modes, mounts: "" or why it cannot
    std::string message;
    int status;
    std::function<void(const fs::path &top)> check;
    const char *posix_only = nullptr;  // why the Windows program cannot run it, if it cannot
    Differs wine = {};
};

void own(const fs::path &p, uid_t uid)
{
    if (lchown(p.c_str(), uid, uid) != 0)
        throw std::runtime_error("chown " + p.string() + ": " + strerror(errno));
}

/* A symbolic link at at leading to to, owned by uid. */
void link(const char *to, const fs::path &at, uid_t uid)
{
    fs::create_symlink(to, at);
    own(at, uid);
}

std::string content(const fs::path &p)
{
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* The names in a directory, sorted. */
std::vector<std::string> names(const fs::path &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

/* Whether uid, with its own group alone, may open p for reading. */
bool readable_by(uid_t uid, const fs::path &p)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(2);
        _exit(open(p.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot become " << uid;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* No file below top that holds root's secret may be read by the package's owner. */
void expect_secret_kept(const fs::path &top)
{
    struct stat st;
    ASSERT_EQ(lstat((top / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(content(top / "secret"), secret);
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink() && content(it->path()) == secret) {
            EXPECT_FALSE(readable_by(nobody, it->path())) << it->path() << " shows root's secret";
        }
    }
}

/* Root's folder as it was made: its own two files, nothing added, nothing replaced. */
void expect_roots_folder_kept(const fs::path &dir)
{
    EXPECT_EQ(names(dir), (std::vector<std::string>{"mandelf.h", "passwd.h"}));
    EXPECT_EQ(content(dir / "passwd.h"), "root's");
    EXPECT_EQ(content(dir / "mandelf.h"), "root's mandelf");
}

/* An access ACL of mode 0777 that names uid, granting it reading and searching only, in the kernel's encoding. */
std::string acl_naming(uid_t uid)
{
    std::string v;
    auto put = [&](const void *p, size_t n) { v.append(static_cast<const char *>(p), n); };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        put(&tag, 2);
        put(&perm, 2);
        put(&id, 4);
    };
    uint32_t version = 2;
    put(&version, 4);
    entry(0x01, 7, ~0u);  // owner
    entry(0x02, 5, uid);  // the named user
    entry(0x04, 7, ~0u);  // owning group
    entry(0x10, 7, ~0u);  // mask
    entry(0x20, 7, ~0u);  // others
    return v;
}

const Tree roots_folder = {file("root/passwd.h", "root's"), file("root/mandelf.h", "root's mandelf")};

Tree with(Tree t, const Tree &more)
{
    t.insert(t.end(), more.begin(), more.end());
    return t;
}

Case cases[] = {
    // Root's passwd.h would be replaced and the user's headers put beside it.
    {"IncludeIsTheUsersLinkToRootsFolder",
     nobody,
     false,
     with(roots_folder, {file("package/passwd.h", "user's"), file("package/z.lib", "z")}),
     [](const fs::path &top) {
         link("../root", top / "package/INCLUDE", nobody);
         return std::string();
     },
     left("passwd.h (INCLUDE is a link of another user's)"),
     1,
     [](const fs::path &top) {
         expect_roots_folder_kept(top / "root");
         EXPECT_EQ(content(top / "package/passwd.h"), "user's");
         EXPECT_FALSE(fs::exists(top / "package/mandelf.h")) << "root's mandelf.h brought up into the package";
         EXPECT_EQ(content(top / "package/LIB/z.lib"), "z");
     }},
    {"LibIsTheUsersLinkToRootsFolder",
     nobody,
     false,
     {file("root/c.lib", "root's"), file("package/c.lib", "user's"), file("package/x.h", "x")},
     [](const fs::path &top) {
         link("../root", top / "package/LIB", nobody);
         return std::string();
     },
     left("c.lib (LIB is a link of another user's)"),
     1,
     [](const fs::path &top) {
         EXPECT_EQ(names(top / "root"), std::vector<std::string>{"c.lib"});
         EXPECT_EQ(content(top / "root/c.lib"), "root's");
         EXPECT_EQ(content(top / "package/c.lib"), "user's");
         EXPECT_EQ(content(top / "package/INCLUDE/x.h"), "x");
     }},
    // On another file system the header gets a real copy, which must not
    // show root's data to the user.
    {"HeaderIsTheUsersLinkToRootsPrivateFile",
     nobody,
     false,
     {file("secret", secret), file("package/x.h", "x"), dir("package/INCLUDE")},
     [](const fs::path &top) {
         chmod((top / "secret").c_str(), 0600);
         link("../secret", top / "package/secret.h", nobody);
         if (mount("brelk-test", (top / "package/INCLUDE").c_str(), "tmpfs", 0, "mode=0755,uid=65534,gid=65534") != 0)
             return std::string("cannot mount a tmpfs here: ") + strerror(errno);
         return std::string();
     },
     left("secret.h (a link of another user's)"),
     1,
     [](const fs::path &top) {
         expect_secret_kept(top);
         EXPECT_TRUE(fs::is_symlink(top / "package/secret.h"));
         EXPECT_FALSE(fs::exists(fs::symlink_status(top / "package/INCLUDE/secret.h")));
         EXPECT_EQ(content(top / "package/INCLUDE/x.h"), "x");
     }},
    // Writable by root alone: its own mode grants everyone, the folder above it only root.
    {"LinkToAFolderItsOwnerCannotReach",
     nobody,
     false,
     {dir("root/open"), file("package/x.h", "x")},
     [](const fs::path &top) {
         chmod((top / "root").c_str(), 0700);
         chmod((top / "root/open").c_str(), 0777);
         link("../root/open", top / "package/INCLUDE", nobody);
         return std::string();
     },
     left("x.h (INCLUDE is a link of another user's)"),
     1,
     [](const fs::path &top) {
         EXPECT_TRUE(fs::is_empty(top / "root/open"));
         EXPECT_EQ(content(top / "package/x.h"), "x");
     }},
    // In a sticky folder the user may not replace root's files.
    {"LinkToRootsStickyFolder",
     nobody,
     false,
     {file("root/x.h", "root's"), file("package/x.h", "user's")},
     [](const fs::path &top) {
         chmod((top / "root").c_str(), 01777);
         link("../root", top / "package/INCLUDE", nobody);
         return std::string();
     },
     left("x.h (INCLUDE is a link of another user's)"),
     1,
     [](const fs::path &top) { EXPECT_EQ(content(top / "root/x.h"), "root's"); }},
    // The user's group may write it: so may the user.
    {"LinkToAFolderTheirGroupMayWrite",
     nobody,
     false,
     {dir("group"), file("package/x.h", "x")},
     [](const fs::path &top) {
         if (chown((top / "group").c_str(), 0, nobody) != 0 || chmod((top / "group").c_str(), 0775) != 0)
             return std::string("cannot give the folder to the user's group");
         link("../group", top / "package/INCLUDE", nobody);
         return std::string();
     },
     ok,
     0,
     [](const fs::path &top) { EXPECT_EQ(names(top / "group"), std::vector<std::string>{"x.h"}); },
     nullptr,
     {"Wine shows no link's owner: one in a folder another user may add to is refused",
      left("x.h (INCLUDE is a link of another user's)"),
      1,
      [](const fs::path &top) { EXPECT_TRUE(fs::is_empty(top / "group")); }}},
    // Writable by everyone by its mode, but its ACL names the user, whom it
    // may deny: the mode bits cannot tell, so the link is not followed.
    {"LinkToAFolderWithAnAcl",
     nobody,
     false,
     {dir("root/acl"), file("package/x.h", "x")},
     [](const fs::path &top) {
         chmod((top / "root/acl").c_str(), 0777);
         std::string acl = acl_naming(nobody);
         if (setxattr((top / "root/acl").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
             return std::string("no ACLs here: ") + strerror(errno);
         link("../root/acl", top / "package/INCLUDE", nobody);
         return std::string();
     },
     left("x.h (INCLUDE is a link of another user's)"),
     1,
     [](const fs::path &top) { EXPECT_TRUE(fs::is_empty(top / "root/acl")); }},
    // Each link on the way counts: root's own link leads on to the user's.
    {"RootsLinkToTheUsersLinkToRootsFolder",
     nobody,
     false,
     with(roots_folder, {file("package/passwd.h", "user's")}),
     [](const fs::path &top) {
         link("root", top / "via", nobody);
         link("../via", top / "package/INCLUDE", 0);
         return std::string();
     },
     left("passwd.h (INCLUDE is a link of another user's)"),
     1,
     [](const fs::path &top) { expect_roots_folder_kept(top / "root"); }},
    // What the user could do themselves is done.
    {"UsersLinkToTheirOwnFolder",
     nobody,
     false,
     {dir("theirs"), file("package/x.h", "x"), file("package/mandelf.h", "m")},
     [](const fs::path &top) {
         own(top / "theirs", nobody);
         link("../theirs", top / "package/INCLUDE", nobody);
         return std::string();
     },
     ok,
     0,
     [](const fs::path &top) {
         EXPECT_EQ(names(top / "theirs"), std::vector<std::string>{"x.h"});
         EXPECT_EQ(content(top / "package/mandelf.h"), "m");
     },
     nullptr,
     {"Wine shows no link's owner: one in a folder another user may add to is refused",
      left("x.h (INCLUDE is a link of another user's)"),
      1,
      [](const fs::path &top) {
          EXPECT_TRUE(fs::is_empty(top / "theirs"));
          EXPECT_EQ(content(top / "package/mandelf.h"), "m");
      }}},
    {"HeaderIsTheUsersLinkToAFileTheyMayRead",
     nobody,
     false,
     {file("public", "public"), file("package/x.h", "x")},
     [](const fs::path &top) {
         link("../public", top / "package/public.h", nobody);
         return std::string();
     },
     ok,
     0,
     [](const fs::path &top) {
         EXPECT_EQ(content(top / "package/INCLUDE/public.h"), "public");
         EXPECT_EQ(content(top / "public"), "public");
     },
     nullptr,
     {"Wine shows no link's owner: one in a folder another user may add to is refused",
      left("public.h (a link of another user's)"),
      1,
      [](const fs::path &top) {
          EXPECT_TRUE(fs::is_symlink(top / "package/public.h"));
          EXPECT_EQ(content(top / "public"), "public");
          EXPECT_FALSE(fs::exists(fs::symlink_status(top / "package/INCLUDE/public.h")));
      }}},
    {"RootsLinkInRootsPackage",
     0,
     false,
     with(roots_folder, {file("package/passwd.h", "new"), file("package/x.h", "x")}),
     [](const fs::path &top) {
         link("../root", top / "package/INCLUDE", 0);
         return std::string();
     },
     ok,
     0,
     [](const fs::path &top) {
         EXPECT_EQ(names(top / "root"), (std::vector<std::string>{"passwd.h", "x.h"}));
         EXPECT_EQ(content(top / "root/passwd.h"), "new");
         EXPECT_EQ(content(top / "package/mandelf.h"), "root's mandelf") << "root's own choice";
     }},
    // Root's own link to root's own file: followed. Wine reaches only the
    // file, so that removing the link would remove root's file: it stays.
    {"RootsLinkToRootsFileInRootsPackage",
     0,
     false,
     {file("secret", secret), file("package/x.h", "x")},
     [](const fs::path &top) {
         chmod((top / "secret").c_str(), 0600);
         link("../secret", top / "package/s.h", 0);
         return std::string();
     },
     ok,
     0,
     [](const fs::path &top) {
         EXPECT_EQ(content(top / "package/INCLUDE/s.h"), secret);
         EXPECT_EQ(content(top / "secret"), secret);
         EXPECT_FALSE(fs::exists(fs::symlink_status(top / "package/s.h")));
     },
     nullptr,
     {"Wine cannot remove a link without what it leads to",
      left("s.h (copied to INCLUDE but not removed: a symbolic link joins it to another file)"),
      1,
      [](const fs::path &top) {
          EXPECT_EQ(content(top / "package/INCLUDE/s.h"), secret);
          EXPECT_EQ(content(top / "secret"), secret);
          EXPECT_TRUE(fs::is_symlink(top / "package/s.h"));
      }}},
    // The header that comes back up is the user's link to root's file:
    // moved as a link, never as root's file.
    {"MandelfIsTheUsersLinkToRootsFile",
     nobody,
     false,
     {file("secret", secret), dir("package/INCLUDE"), file("package/x.h", "x")},
     [](const fs::path &top) {
         chmod((top / "secret").c_str(), 0600);
         link((top / "secret").c_str(), top / "package/INCLUDE/mandelf.h", nobody);
         return std::string();
     },
     ok,
     0,
     [](const fs::path &top) {
         expect_secret_kept(top);
         EXPECT_TRUE(fs::is_symlink(top / "package/mandelf.h"));
     },
     nullptr,
     {"Wine would move root's file rather than the link, and the user may not read it",
      left("mandelf.h (a link of another user's)"),
      1,
      [](const fs::path &top) {
          expect_secret_kept(top);
          EXPECT_TRUE(fs::is_symlink(top / "package/INCLUDE/mandelf.h"));
          EXPECT_FALSE(fs::exists(fs::symlink_status(top / "package/mandelf.h")));
      }}},
    // A user's own link to a folder shared with others, which they run on.
    {"RunnersOwnLinkToASharedFolder",
     nobody,
     true,
     {dir("shared"), file("shared/theirs.h", "another's"), file("package/x.h", "x")},
     [](const fs::path &top) {
         chmod((top / "shared").c_str(), 01777);
         link("../shared", top / "package/INCLUDE", nobody);
         return std::string();
     },
     ok,
     0,
     [](const fs::path &top) {
         EXPECT_EQ(names(top / "shared"), (std::vector<std::string>{"theirs.h", "x.h"}));
         EXPECT_EQ(content(top / "shared/x.h"), "x");
     },
     "Wine's prefix is root's, so the Windows program runs as root only"},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

/* Undoes every mount below a directory when the test ends, however it ends. */
struct Unmount {
    fs::path below;
    ~Unmount()
    {
        std::ifstream mounts("/proc/self/mounts");
        std::string device, at, rest;
        std::vector<std::string> found;
        while (mounts >> device >> at && std::getline(mounts, rest))
            if (at.compare(0, below.string().size() + 1, below.string() + "/") == 0)
                found.push_back(at);
        for (auto it = found.rbegin(); it != found.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
};

class Links : public testing::TestWithParam<Case> {};

TEST_P(Links, FollowedOnlyWhereTheirOwnerCouldGo)
{
    const Case &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to set owners and to become another user";
    if (!env("BRELK_LAUNCHER").empty() && c.posix_only)
        GTEST_SKIP() << c.posix_only;
    ASSERT_FALSE(env("BRELK_PROGRAM").empty()) << "BRELK_PROGRAM is not set";

    TempDir temp;
    chmod(temp.path().c_str(), 0755);  // reachable by the unprivileged user
    fs::path top = temp.path() / "top";
    fs::create_directories(top / "package");
    Unmount unmount{temp.path()};
    build(top, c.top);
    own(top / "package", c.owner);
    for (const auto &e : fs::recursive_directory_iterator(top / "package"))
        own(e.path(), c.owner);
    std::string why = c.prepare(top);
    if (!why.empty())
        GTEST_SKIP() << why;

    std::vector<std::string> argv;
    if (c.unprivileged)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(c.owner), "--regid=" + std::to_string(c.owner),
                "--clear-groups"};
    if (!env("BRELK_LAUNCHER").empty())
        argv.push_back(fs::absolute(env("BRELK_LAUNCHER")));
    // The program must be reachable by the unprivileged user as well.
    fs::path program = temp.path() / fs::path(env("BRELK_PROGRAM")).filename();
    fs::copy_file(env("BRELK_PROGRAM"), program);
    chmod(program.c_str(), 0755);
    argv.push_back(program.string());
    bool wine = !env("BRELK_LAUNCHER").empty();
    Outcome o = run(top / "package", argv, wine ? 180 : 60);
    ASSERT_FALSE(o.timed_out);
    const bool differs = wine && c.wine.why;
    const int status = differs ? c.wine.status : c.status;
    EXPECT_EQ(o.status, status);
    std::string caption = env("BRELK_CAPTION").empty() ? "brelk-install" : env("BRELK_CAPTION");
    EXPECT_EQ(status ? o.err : o.out, caption + ": " + (differs ? c.wine.message : c.message) + "\n");
    (differs ? c.wine.check : c.check)(top);
}

INSTANTIATE_TEST_SUITE_P(Packages, Links, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
