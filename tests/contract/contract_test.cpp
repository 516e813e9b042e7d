// The file operations' contract (platform/platform.h), one source held by
// both layers: built natively against the POSIX layer, and for Windows
// against the Windows layer, run under Wine. Each case acts between two
// calls of the layer, as another program could at that moment: no clock
// decides anything.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>

#include "platform/platform.h"
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return in ? s.str() : "(missing)";
}

void write(const fs::path &p, const std::string &bytes, std::ios::openmode mode = std::ios::trunc)
{
    std::ofstream(p, std::ios::binary | std::ios::out | mode) << bytes;
}

/* An editor's save: a new file renamed over the name. */
void save(const fs::path &p, const std::string &bytes)
{
    fs::path temp = p.string() + ".saving";
    write(temp, bytes);
    fs::rename(temp, p);
}

unsigned long process_id()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

/*
** Runs a Unix shell command in the current directory, for what only the
** Unix side can make (a case twin, a link to nothing). Under Wine the
** Windows program starts the shell as a Unix program, which Wine neither
** lets it wait for nor asks for its status: the command leaves its status
** in a file of its own, which is awaited. False where there is no Unix side.
*/
bool shell(const std::string &command)
{
#ifdef _WIN32
    typedef char *(CDECL * unix_name_of)(LPCWSTR);
    auto unix_name = reinterpret_cast<unix_name_of>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name)
        return false;
    char *here = unix_name(fs::current_path().wstring().c_str());
    if (!here)
        return false;
    static unsigned n;
    std::string status = "/tmp/brelk-contract-shell-" + std::to_string(process_id()) + "-" + std::to_string(++n);
    std::string line = "/bin/sh -c \"cd '" + std::string(here) + "' && { " + command + "; }; echo $? > " + status +
                       ".tmp && mv " + status + ".tmp " + status + "\"";  // the command holds no double quote
    HeapFree(GetProcessHeap(), 0, here);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA("Z:\\bin\\sh", &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    fs::path done = "Z:" + status;
    // Bounded: a command that never ends fails the case, and says which.
    for (int waited = 0; !fs::exists(done); waited += 10) {
        if (waited >= 120000) {
            ADD_FAILURE() << "the shell command did not end within 120 s: " << command;
            return false;
        }
        Sleep(10);
    }
    bool ok = read(done) == "0\n";
    fs::remove(done);
    return ok;
#else
    return system(command.c_str()) == 0;
#endif
}

/*
** A Unix command run when a case ends, however it ends: to remove what
** Win32 would read as something else (a device, the file a link leads to).
*/
struct AtEnd {
    std::string command;
    ~AtEnd() { shell(command); }
};

/* A fresh directory, current while a case runs, holding x.h ("old") and INCLUDE. */
class Contract : public testing::Test {
protected:
    void SetUp() override
    {
        static unsigned n;
        do
            dir_ = fs::temp_directory_path() /
                   ("brelk-contract-" + std::to_string(process_id()) + "-" + std::to_string(++n));
        while (!fs::create_directory(dir_));
        fs::create_directory(dir_ / "INCLUDE");
        back_ = fs::current_path();
        // Through the layer, as the installer enters a directory: relative names then mean this one.
        ASSERT_TRUE(SetCurrentDirectoryA(dir_.string().c_str()));
        write("x.h", "old");
    }
    void TearDown() override
    {
        SetCurrentDirectoryA(back_.string().c_str());
        std::error_code ignored;
        fs::permissions(dir_ / "x.h", fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::permissions(dir_ / "INCLUDE" / "x.h", fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
        fs::remove_all(dir_.string() + ".old", ignored);
    }
    /* A later call of the layer, of another kind: it finishes nothing of an earlier one's. */
    static void later_call() { CreateDirectoryA("INCLUDE", nullptr); }
    /* The same, by the name cases at the end of this file use. */
    static void settle() { later_call(); }

    fs::path dir_, back_;
};

/* Copy, then delete; the error of a refused deletion, or 0. */
DWORD move_x(void (*between)() = nullptr)
{
    EXPECT_TRUE(CopyFileA("x.h", "INCLUDE\\x.h", FALSE)) << GetLastError();
    if (between)
        between();
    return DeleteFileA("x.h") ? 0 : GetLastError();
}

/* x.h has one name and may be written: its copy moves it, by renaming. */
TEST_F(Contract, AnUnchangedSourceIsDeletedOnceCopied)
{
    EXPECT_EQ(move_x(), 0u);
    EXPECT_FALSE(fs::exists("x.h"));
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

/* A source with a second name gets a real copy, never moved away by it. */
void second_name()
{
    fs::create_hard_link("x.h", "x.second");
}

/*
** Changed between its copy and its deletion: the top keeps the new bytes and
** the copy the old ones. A real copy's source keeps its own bytes too, and
** its deletion is refused ("the file changed"). A file the copy moved left
** no name behind: a change there makes a new file, holding only what it
** wrote, which the deletion leaves untouched and has nothing to refuse.
*/
struct Change {
    const char *name;
    void (*change)();
    std::string now;      // x.h's bytes after the change, where it still stood
    std::string written;  // the bytes the change wrote: all of x.h where the copy moved the file away
};

const Change changes[] = {
    {"SavedAnew", [] { save("x.h", "saved anew"); }, "saved anew", "saved anew"},
    {"AppendedTo", [] { write("x.h", "+new", std::ios::app); }, "old+new", "+new"},
    {"ReplacedBySameSize", [] { save("x.h", "NEW"); }, "NEW", "NEW"},
};

void PrintTo(const Change &c, std::ostream *os)
{
    *os << c.name;
}

class Changed : public Contract, public testing::WithParamInterface<Change> {};

TEST_P(Changed, BetweenCopyAndDeletionOfAMovedFileTheNewBytesSurvive)
{
    static const Change *c;
    c = &GetParam();
    EXPECT_EQ(move_x([] { c->change(); }), 0u);
    later_call();
    EXPECT_EQ(read("x.h"), c->written);
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

TEST_P(Changed, BetweenCopyAndDeletionOfARealCopyTheNewBytesSurvive)
{
    static const Change *c;
    c = &GetParam();
    second_name();
    EXPECT_EQ(move_x([] { c->change(); }), static_cast<DWORD>(ERROR_FILE_INVALID));
    later_call();
    EXPECT_EQ(read("x.h"), c->now);
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

/* Made after the deletion returned: a new file, which no later call touches. */
TEST_P(Changed, AfterTheDeletionTheNewBytesSurvive)
{
    static const Change *c;
    c = &GetParam();
    second_name();
    ASSERT_EQ(move_x(), 0u);
    c->change();
    later_call();
    EXPECT_EQ(read("x.h"), c->written);
    EXPECT_EQ(read("x.second"), "old");
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

INSTANTIATE_TEST_SUITE_P(Moments, Changed, testing::ValuesIn(changes),
                         [](const testing::TestParamInfo<Change> &info) { return std::string(info.param.name); });

TEST_F(Contract, ASourceMovedAwayIsNotFoundAndItsCopyStays)
{
    second_name();
    DWORD error = move_x([] { fs::rename("x.h", "elsewhere"); });
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(read("elsewhere"), "old");
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

/*
** The copy moved the source: it is at the target alone, and its deletion has
** nothing left to do. A file put at the name since is a new one: untouched.
*/
TEST_F(Contract, ASourceMovedByItsCopyIsAtTheTargetAlone)
{
    ASSERT_TRUE(CopyFileA("x.h", "INCLUDE\\x.h", FALSE)) << GetLastError();
    EXPECT_FALSE(fs::exists("x.h"));
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
    write("x.h", "put there meanwhile");
    EXPECT_TRUE(DeleteFileA("x.h")) << GetLastError();
    later_call();
    EXPECT_EQ(read("x.h"), "put there meanwhile");
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

/* A copy that no deletion follows is finished all the same: a later call changes nothing. */
TEST_F(Contract, ACopyWithoutItsDeletionIsFinished)
{
    second_name();
    ASSERT_TRUE(CopyFileA("x.h", "INCLUDE\\x.h", FALSE)) << GetLastError();
    later_call();
    EXPECT_EQ(read("x.h"), "old");
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
    write("x.h", "+new", std::ios::app);
    EXPECT_EQ(read("INCLUDE/x.h"), "old") << "a copy is a file of its own";
}

TEST_F(Contract, ASourceWhoseCopyIsGoneStays)
{
    second_name();
    DWORD error = move_x([] { fs::remove("INCLUDE/x.h"); });
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_INVALID));
    later_call();
    EXPECT_EQ(read("x.h"), "old");
}

TEST_F(Contract, AReadOnlySourceIsCopiedAndRefusesDeletion)
{
    fs::permissions("x.h", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_EQ(move_x(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    later_call();
    EXPECT_EQ(read("x.h"), "old");
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

/* An immutable file cannot be removed: it is copied, and its deletion is refused, never reported done. */
TEST_F(Contract, AnImmutableSourceIsCopiedAndRefusesDeletion)
{
    if (!shell("chattr +i x.h 2>/dev/null"))
        GTEST_SKIP() << "no immutable files here";
    DWORD error = move_x();
    shell("chattr -i x.h");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read("x.h"), "old");
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

TEST_F(Contract, ASourceHeldOpenWithoutDeleteSharingIsInUse)
{
#ifdef _WIN32
    HANDLE held = CreateFileA("x.h", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    DWORD error = move_x();
    CloseHandle(held);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(read("x.h"), "old");
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
#else
    GTEST_SKIP() << "POSIX files have no share modes";
#endif
}

TEST_F(Contract, CaseTwinsStay)
{
    if (!shell("printf a > a.h && printf A > A.h && test $(cat a.h) = a"))
        GTEST_SKIP() << "no case-sensitive directory here";
    for (const char *name : {"a.h", "A.h"}) {
        std::string target = std::string("INCLUDE\\") + name;
        EXPECT_FALSE(CopyFileA(name, target.c_str(), FALSE)) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DUP_NAME)) << name;
    }
    later_call();
    EXPECT_TRUE(fs::is_empty("INCLUDE"));
    EXPECT_TRUE(shell("test $(cat a.h) = a && test $(cat A.h) = A"));
}

/* A name that stands there but leads to no file is not "gone": listed, and its copy cannot resolve it. */
TEST_F(Contract, ALinkToNoFileCannotBeResolved)
{
    if (!shell("ln -s nowhere d.h && ln -s loop.h loop.h"))
        GTEST_SKIP() << "no symbolic links here";
    for (const char *name : {"d.h", "loop.h"}) {
        bool is_listed = false;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA("*", &found);
        if (search != INVALID_HANDLE_VALUE) {
            do
                is_listed |= std::string(found.cFileName) == name;
            while (FindNextFileA(search, &found));
            FindClose(search);
        }
        std::string target = std::string("INCLUDE\\") + name;
        EXPECT_FALSE(CopyFileA(name, target.c_str(), FALSE)) << name;
#ifdef _WIN32
        // Wine lists no Unix link that leads nowhere: such a name is no file
        // the Windows program can see, and its copy still moves nothing.
        if (!is_listed) {
            DWORD error = GetLastError();
            EXPECT_TRUE(error == ERROR_CANT_RESOLVE_FILENAME || error == ERROR_FILE_NOT_FOUND) << name << ": " << error;
            continue;
        }
#endif
        EXPECT_TRUE(is_listed) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME)) << name;
    }
}

TEST_F(Contract, TheStartDirectoryIsEnteredOnlyWhileItIsTheOneRead)
{
    char start[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, start), 0u);
    EXPECT_TRUE(SetCurrentDirectoryA(start)) << GetLastError();
    // Renamed away and made anew at the same path.
    std::error_code error;
    fs::rename(dir_, dir_.string() + ".old", error);
    if (error && !shell("cd .. && mv '" + dir_.filename().string() + "' '" + dir_.filename().string() + ".old'"))
        GTEST_SKIP() << "the current directory cannot be renamed here";
    fs::create_directory(dir_);
    EXPECT_FALSE(SetCurrentDirectoryA(start));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    fs::remove(dir_);
}

/* Temporary files are this process's own: a file already bearing such a name is left alone. */
TEST_F(Contract, FilesNamedLikeThisRunsTemporaryFilesAreLeftAlone)
{
    std::string prefix = "INCLUDE/.brelk-install-" + std::to_string(process_id()) + "-";
    for (int n = 1; n <= 50; ++n)
        write(prefix + std::to_string(n) + ".tmp", "someone's");
    EXPECT_EQ(move_x(), 0u);
    settle();
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
    for (int n = 1; n <= 50; ++n)
        EXPECT_EQ(read(prefix + std::to_string(n) + ".tmp"), "someone's") << n;
}

}  // namespace

/* ---- Moments the Windows layer once got wrong ----------------------------- */

namespace {

/* Whether a line of exactly bytes is in one of names (Unix paths here); read on the Unix side, where case twins are apart. */
bool somewhere(const std::string &names, const std::string &bytes)
{
    return shell("for f in " + names + "; do test -f $f && cat $f && echo; done | grep -qx '" + bytes + "'");
}

/*
** A case twin made beside a header while the run goes on, after the
** header's directory was read: whichever is placed first, the other never
** takes its place, and both keep their bytes.
*/
TEST_F(Contract, ATwinMadeDuringTheRunNeverReplacesItsPlacedPartner)
{
    write("y.h", "y");
    ASSERT_TRUE(CopyFileA("y.h", "INCLUDE\\y.h", FALSE)) << GetLastError();  // both directories read
    ASSERT_TRUE(DeleteFileA("y.h")) << GetLastError();
    if (!shell("printf X > X.h && test $(cat x.h) = old"))
        GTEST_SKIP() << "no case-sensitive directory here";
    for (const char *name : {"x.h", "X.h"}) {
        std::string target = std::string("INCLUDE\\") + name;
        if (CopyFileA(name, target.c_str(), FALSE))
            DeleteFileA(name);
    }
    settle();
    EXPECT_TRUE(somewhere("x.h X.h INCLUDE/x.h INCLUDE/X.h", "old"));
    EXPECT_TRUE(somewhere("x.h X.h INCLUDE/x.h INCLUDE/X.h", "X"));
}

/*
** A case twin made after its partner was placed, where no check of the
** source's directory can see the pair any more: its copy is refused as its
** partner's twin, and the file placed keeps its bytes.
*/
TEST_F(Contract, ATwinMadeAfterItsPartnerWasPlacedNeverReplacesIt)
{
    ASSERT_TRUE(CopyFileA("x.h", "INCLUDE\\x.h", FALSE)) << GetLastError();
    ASSERT_TRUE(DeleteFileA("x.h")) << GetLastError();
    if (!shell("printf X > X.h"))
        GTEST_SKIP() << "no Unix side here";
    EXPECT_FALSE(CopyFileA("X.h", "INCLUDE\\X.h", FALSE)) << "put over the partner this process placed";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DUP_NAME));
    settle();
    EXPECT_TRUE(shell("test $(cat INCLUDE/x.h) = old && test $(cat X.h) = X"));
}

/*
** A case twin made beside a header while a search of its directory is
** under way, after the system's listing was taken: the search still lists
** it at its end, so that the run names both, however many other searches
** are open beside it.
*/
TEST_F(Contract, ATwinMadeDuringASearchIsListedWhateverOtherSearchesAreOpen)
{
#ifdef _WIN32
    write("y.h", "y");
    ASSERT_TRUE(CopyFileA("y.h", "INCLUDE\\y.h", FALSE)) << GetLastError();  // both directories read
    ASSERT_TRUE(DeleteFileA("y.h")) << GetLastError();
    WIN32_FIND_DATAA found, other;
    HANDLE search = FindFirstFileA("*.h", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
    bool twins = shell("printf X > X.h && test $(cat x.h) = old");
    HANDLE others[8];
    for (HANDLE &each : others)
        each = FindFirstFileA("INCLUDE\\*", &other);
    bool listed = false;
    do
        listed |= std::string(found.cFileName) == "X.h";
    while (FindNextFileA(search, &found));
    FindClose(search);
    for (HANDLE each : others)
        if (each != INVALID_HANDLE_VALUE)
            FindClose(each);
    if (!twins)
        GTEST_SKIP() << "no case-sensitive directory here";
    EXPECT_TRUE(listed) << "a twin made during the search is not listed";
#else
    GTEST_SKIP() << "POSIX leaves open whether readdir returns a name made during the search";
#endif
}

/*
** Many case twins made during one search, each beside a header the search
** has already moved: on Windows, where no watch can vouch for the order
** (Wine's drops records silently), every moved header that a twin now
** stands beside is brought back when the listing ends, and both are
** listed, as many as there are: more than any fixed table would hold.
*/
TEST_F(Contract, ManyTwinsMadeDuringOneSearchAllGetTheirPartnersBack)
{
#ifdef _WIN32
    const int count = 100;
    char name[32];
    for (int i = 0; i < count; ++i) {
        snprintf(name, sizeof name, "h%03d.h", i);
        write(name, name);
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("h*.h", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
    int moved = 0;
    bool twins = false;
    std::set<std::string> listed;
    do {
        std::string n = found.cFileName;
        if (listed.count(n) || n[0] != 'h' || !CopyFileA(n.c_str(), ("INCLUDE\\" + n).c_str(), FALSE))
            continue;
        listed.insert(n);
        EXPECT_TRUE(DeleteFileA(n.c_str())) << n << ": " << GetLastError();
        if (++moved == count)  // all moved: each gets its twin, before the listing ends
            twins = shell("for f in INCLUDE/h*.h; do b=${f#INCLUDE/h}; printf T > H$b; done");
    } while (FindNextFileA(search, &found));
    FindClose(search);
    if (!twins)
        GTEST_SKIP() << "no case-sensitive directory here";
    // Each header back at the top beside its twin, none left in INCLUDE.
    EXPECT_TRUE(shell("test $(ls h*.h | wc -l) = 100 && test $(ls H*.h | wc -l) = 100 && "
                      "! ls INCLUDE/h*.h >/dev/null 2>&1 && test $(cat h042.h) = h042.h"));
#else
    GTEST_SKIP() << "the POSIX layer's watch vouches for the order: a twin made after its partner left is a "
                    "file of its own (tests/fault/edit_test.cpp takes the watch away)";
#endif
}

/*
** A case twin made beside a header after the header's directory was read,
** but before the header's copy: the copy is refused as if the twin had
** been there all along, so that no later run can put one over the other.
** Once the twin is gone again, the header moves.
*/
TEST_F(Contract, ATwinMadeBeforeTheCopyKeepsBothWhereTheyAre)
{
    write("y.h", "y");
    ASSERT_TRUE(CopyFileA("y.h", "INCLUDE\\y.h", FALSE)) << GetLastError();  // both directories read
    ASSERT_TRUE(DeleteFileA("y.h")) << GetLastError();
    if (!shell("printf X > X.h && test $(cat x.h) = old"))
        GTEST_SKIP() << "no case-sensitive directory here";
    EXPECT_FALSE(CopyFileA("x.h", "INCLUDE\\x.h", FALSE)) << "moved beside a twin made since its directory was read";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DUP_NAME));
    settle();
    EXPECT_TRUE(shell("test $(cat x.h) = old && test $(cat X.h) = X"));
    EXPECT_TRUE(shell("! test -e INCLUDE/x.h && ! test -e INCLUDE/X.h"));
    ASSERT_TRUE(shell("rm X.h"));
    EXPECT_TRUE(CopyFileA("x.h", "INCLUDE\\x.h", FALSE)) << GetLastError();
    settle();
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

/*
** Names that Win32 would read as something other than a file of the
** directory: a drive's current directory (c:x.h is x.h here when the
** directory is on drive C), a device (con.h, nul.lib, aux.h), a stream of
** another file (x.h:v2), a name whose trailing dots or spaces Win32 drops
** (x.h. and "x.h " are x.h). A copy takes each as the name of its own file
** and nothing else: the POSIX layer moves it as itself, the Windows layer
** refuses it (ERROR_INVALID_NAME); x.h is never what it reaches.
*/
TEST_F(Contract, ANameIsNeverReadAsAnotherPath)
{
    const char *const names[] = {"c:x.h", "con.h", "nul.lib", "aux.h", "x.h:v2", "x.h.", "x.h "};
    std::string make = "true", remove = "true";
    for (const char *name : names) {
        make += std::string(" && printf '") + name + "' > '" + name + "'";
        remove += std::string(" && rm -f '") + name + "' 'INCLUDE/" + name + "'";
    }
    AtEnd removal{remove};  // Win32 would open the devices these names stand for
    if (!shell(make))
        GTEST_SKIP() << "these names cannot be made here";
    for (const char *name : names) {
        std::string target = std::string("INCLUDE\\") + name;
        BOOL copied = CopyFileA(name, target.c_str(), FALSE);
        DWORD error = copied ? 0 : GetLastError();
        if (copied)
            DeleteFileA(name);
        settle();
        EXPECT_EQ(read("x.h"), "old") << name << " reached x.h";
        EXPECT_FALSE(fs::exists("INCLUDE/x.h")) << name << " placed x.h";
        std::string where = copied ? std::string("INCLUDE/") + name : name;
        EXPECT_TRUE(shell("grep -qxF -e '" + std::string(name) + "' '" + where + "'"))
            << name << " is not at " << where;
#ifdef _WIN32
        EXPECT_FALSE(copied) << name;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
#else
        EXPECT_TRUE(copied) << name << ": " << error;
#endif
    }
}

/*
** Names that are symbolic links: a.h to z.h beside it, b.h to a.h, q.h to
** a file outside the directory. A link is copied by what it leads to; it is
** never moved or deleted in a way that moves or deletes the file it leads
** to, and no name is made to lead nowhere unseen: the POSIX layer removes
** the link itself; the Windows layer, which can reach a link only through
** the file it leads to, keeps the link and the file of the directory a
** link leads to where they are (ERROR_TOO_MANY_LINKS).
*/
TEST_F(Contract, ALinkIsCopiedByWhatItLeadsTo)
{
    fs::path outside = dir_.string() + ".old";
    fs::create_directory(outside);
    write(outside / "q.h", "outside");
    write("z.h", "zeta");
    std::string up = "../" + outside.filename().string() + "/q.h";
    AtEnd removal{"rm -f a.h b.h q.h"};  // Win32 would remove the files they lead to
    if (!shell("ln -s z.h a.h && ln -s a.h b.h && ln -s '" + up + "' q.h"))
        GTEST_SKIP() << "no symbolic links here";
    // b.h first: where a link is removed, a link to it would lead nowhere.
    for (const char *name : {"b.h", "a.h", "q.h", "z.h"}) {
        std::string target = std::string("INCLUDE\\") + name;
        DWORD error = 0;
        if (!CopyFileA(name, target.c_str(), FALSE))
            ADD_FAILURE() << name << ": " << GetLastError();
        else if (!DeleteFileA(name))
            error = GetLastError();
        settle();
#ifdef _WIN32
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_TOO_MANY_LINKS)) << name;
#else
        EXPECT_EQ(error, 0u) << name;
#endif
    }
    EXPECT_EQ(read(outside / "q.h"), "outside") << "the file outside was moved or changed";
    EXPECT_EQ(read("INCLUDE/a.h"), "zeta");
    EXPECT_EQ(read("INCLUDE/b.h"), "zeta");
    EXPECT_EQ(read("INCLUDE/q.h"), "outside");
    EXPECT_EQ(read("INCLUDE/z.h"), "zeta");
    // Each name still leads to a file, at the top or placed.
    for (const char *name : {"a.h", "b.h", "q.h", "z.h"})
        EXPECT_TRUE(shell(std::string("test -f ") + name + " || ! test -L " + name)) << name << " leads nowhere";
    EXPECT_TRUE(shell("for f in INCLUDE/*; do test -f $f && ! test -L $f || exit 1; done"))
        << "a placed name is a link";
}

/*
** A real copy never grants more access than its source had: no permission
** bit its source lacks. The POSIX layer keeps the mode exactly; the
** Windows layer keeps what the system lets it (under Wine: the owner's
** read and write, and everyone's read; never execution or a group's
** rights beyond everyone's).
*/
class RealCopyAccess : public Contract, public testing::WithParamInterface<const char *> {};

TEST_P(RealCopyAccess, ACopyGrantsNoMoreThanItsSource)
{
    std::string mode = GetParam();
    if (!shell("chmod " + mode + " x.h && ln x.h x.second"))  // a second name: a real copy
        GTEST_SKIP() << "no modes here";
    ASSERT_TRUE(CopyFileA("x.h", "INCLUDE\\x.h", FALSE)) << GetLastError();
    settle();
    ASSERT_TRUE(shell("stat -c %a INCLUDE/x.h > mode.out"));
    int source = std::stoi(mode, nullptr, 8), copy = std::stoi(read("mode.out"), nullptr, 8);
    fs::remove("mode.out");
    EXPECT_EQ(copy & ~source, 0) << std::oct << "the copy's mode " << copy << " grants more than " << source;
    EXPECT_EQ(copy & 0600, source & 0600) << std::oct << "the owner's rights " << copy << " differ from " << source;
#ifndef _WIN32
    EXPECT_EQ(copy, source) << std::oct << copy;
#endif
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
}

INSTANTIATE_TEST_SUITE_P(Modes, RealCopyAccess, testing::Values("600", "640", "644", "755", "400", "444"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string("Mode") + info.param;
                         });

/*
** A program that holds the header open, sharing its deletion, and writes to
** it after the move: its bytes are kept, either in the file at the top (the
** deletion refused, the file in use) or in the file placed, which then is
** the very file it holds. The same with a second name, which is copied.
*/
class HeldWriter : public Contract, public testing::WithParamInterface<bool> {};

TEST_P(HeldWriter, AWriterSharingDeletionLosesNoBytes)
{
    if (GetParam())
        fs::create_hard_link("x.h", "x.second");
#ifdef _WIN32
    HANDLE held = CreateFileA("x.h", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    DWORD error = move_x();
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(held, "+new", 4, &put, nullptr));
    CloseHandle(held);
#else
    int held = ::open("x.h", O_WRONLY | O_APPEND);
    ASSERT_GE(held, 0);
    DWORD error = move_x();
    EXPECT_EQ(::write(held, "+new", 4), 4);
    ::close(held);
#endif
    settle();
    if (error) {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(read("x.h"), "old+new");
    } else {
        EXPECT_EQ(read("INCLUDE/x.h"), "old+new") << "the writer's bytes went with a deleted file";
    }
}

INSTANTIATE_TEST_SUITE_P(Names, HeldWriter, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "TwoNames" : "OneName"; });

/*
** A Unix program that holds the header open for appending and writes a
** line after the move: the line is found afterwards, at the top or in the
** file placed. It writes when told through a FIFO and says when it is done;
** no clock is read.
*/
TEST_F(Contract, AnAppenderOutsideTheLayerLosesNoLine)
{
    if (!shell("mkfifo go && { { exec 3>>x.h; : > opened; read _ < go; printf +new >&3; exec 3>&-; : > done; } > /dev/null 2>&1 & } && while ! test -e opened; do :; done"))
        GTEST_SKIP() << "no Unix side here";
    DWORD error = move_x();
    // Removed on the Unix side: under Wine, opening a FIFO to delete it would wait for a writer.
    ASSERT_TRUE(shell("echo > go && while ! test -e done; do :; done; rm go opened done"));
    settle();
    if (error)
        EXPECT_EQ(read("x.h"), "old+new");
    else
        EXPECT_EQ(read("INCLUDE/x.h"), "old+new") << "the appended line went with a deleted file";
}

/* A directory where the copies should go that is a link leading nowhere is not the source gone. */
TEST_F(Contract, ATargetDirectoryLeadingNowhereIsNoMissingSource)
{
    fs::remove("INCLUDE");
    if (!shell("ln -s nowhere INCLUDE"))
        GTEST_SKIP() << "no symbolic links here";
    EXPECT_FALSE(CopyFileA("x.h", "INCLUDE\\x.h", FALSE));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "taken for a source moved away";
    EXPECT_EQ(read("x.h"), "old");
}

/*
** What a killed run left beside a target: its private directory, unlocked,
** holding a copy cut short, goes with the next copy there; one whose run
** still holds it, and one whose owner text is not its own, stay untouched.
*/
TEST_F(Contract, AKilledRunsPrivateDirectoryIsRecoveredByTheNext)
{
    auto leftover = [](const std::string &hex, const std::string &text) {
        std::string name = ".brelk-install-" + hex;
        fs::create_directory("INCLUDE/" + name);
        write("INCLUDE/" + name + "/owner", text.empty() ? "brelk-install private directory " + name + "\n" : text);
        write("INCLUDE/" + name + "/1.tmp", "cut sh");
        return "INCLUDE/" + name;
    };
    std::string dead = leftover(std::string(32, 'a'), "");
    std::string alive = leftover(std::string(32, 'b'), "");
    std::string foreign = leftover(std::string(32, 'c'), "someone else's\n");
#ifdef _WIN32
    HANDLE lock = CreateFileA((alive + "/owner").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
#else
    int lock = open(alive.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
#endif
    EXPECT_EQ(move_x(), 0u);
    settle();
#ifdef _WIN32
    CloseHandle(lock);
#else
    close(lock);
#endif
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
    EXPECT_FALSE(fs::exists(dead)) << "a dead run's leftovers stayed";
    EXPECT_EQ(read(alive + "/1.tmp"), "cut sh");
    EXPECT_EQ(read(foreign + "/1.tmp"), "cut sh");
    EXPECT_EQ(read(foreign + "/owner"), "someone else's\n");
}

/*
** The package directory renamed away during a step and another made at its
** path: what the run then copies is never taken from the directory put
** there, nor placed in it, whether the y.h there is a file of its own or
** the package's very y.h moved into it, or there is none. While the
** package still holds y.h, neither the search nor the copy says it is not
** there (a file moved away, which the run would not count): each works in
** the package, or fails with ERROR_PATH_NOT_FOUND (the Windows layer, which
** names files through the package's path).
*/
struct Impostor {
    const char *name;
    const char *y;  // how the directory put at the path gets its y.h (in its parent, NAME the package's name)
    const char *impostor_y;  // y.h's bytes there afterwards
};

const Impostor impostors[] = {
    {"HoldingAFileOfItsOwn", "printf other > NAME/y.h", "other"},
    {"HoldingThePackagesOwnFile", "mv NAME.old/y.h NAME/y.h", "ours"},
    {"HoldingNothing", "true", "(missing)"},
};

void PrintTo(const Impostor &i, std::ostream *os)
{
    *os << i.name;
}

class Swapped : public Contract, public testing::WithParamInterface<Impostor> {};

TEST_P(Swapped, APackageDirectorySwappedDuringAStepIsNotWorkedIn)
{
    char start[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, start), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(start)) << GetLastError();
    write("y.h", "ours");
    ASSERT_EQ(move_x(), 0u);
    std::string name = dir_.filename().string();
    std::string y = GetParam().y;
    for (size_t at; (at = y.find("NAME")) != std::string::npos;)
        y.replace(at, 4, "'" + name + "'");
    if (!shell("cd .. && mv '" + name + "' '" + name + ".old' && mkdir -p '" + name + "/INCLUDE' && " + y))
        GTEST_SKIP() << "the current directory cannot be renamed here";
    bool kept = GetParam().impostor_y != std::string("ours");  // the package still holds y.h
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("*.h", &found);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
    } else if (kept) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << "the search found no header";
    }
    if (CopyFileA("y.h", "INCLUDE\\y.h", FALSE)) {
        DeleteFileA("y.h");
    } else if (kept) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << "y.h taken for a file moved away";
    }
    settle();
    fs::path impostor = dir_;
    EXPECT_EQ(read(impostor / "y.h"), GetParam().impostor_y) << "taken from the directory put in the package's place";
    EXPECT_FALSE(fs::exists(impostor / "INCLUDE" / "y.h")) << "placed in the directory put in the package's place";
    if (kept) {
        fs::path package = dir_.string() + ".old";
        EXPECT_TRUE(read(package / "y.h") == "ours" || read(package / "INCLUDE" / "y.h") == "ours");
    }
}

INSTANTIATE_TEST_SUITE_P(Impostors, Swapped, testing::ValuesIn(impostors),
                         [](const testing::TestParamInfo<Impostor> &info) { return std::string(info.param.name); });

}  // namespace
