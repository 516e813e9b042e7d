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
#include <string>

#include "platform/platform.h"
#ifndef _WIN32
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
    while (!fs::exists(done))
        Sleep(10);
    bool ok = read(done) == "0\n";
    fs::remove(done);
    return ok;
#else
    return system(command.c_str()) == 0;
#endif
}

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
** Changed between its copy and its deletion: the deletion is refused ("the
** file changed"), the top keeps the new bytes and the copy the old ones. A
** file the copy moved left no name behind: a change there makes a new file,
** holding only what it wrote; a real copy's source keeps its own bytes too.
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
    EXPECT_EQ(move_x([] { c->change(); }), static_cast<DWORD>(ERROR_FILE_INVALID));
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

/* The copy moved the source: it is at the target alone, and its deletion only confirms the name stayed free. */
TEST_F(Contract, ASourceMovedByItsCopyIsAtTheTargetAlone)
{
    ASSERT_TRUE(CopyFileA("x.h", "INCLUDE\\x.h", FALSE)) << GetLastError();
    EXPECT_FALSE(fs::exists("x.h"));
    EXPECT_EQ(read("INCLUDE/x.h"), "old");
    write("x.h", "put there meanwhile");
    EXPECT_FALSE(DeleteFileA("x.h"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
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
        EXPECT_TRUE(is_listed) << name;
        std::string target = std::string("INCLUDE\\") + name;
        EXPECT_FALSE(CopyFileA(name, target.c_str(), FALSE)) << name;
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
