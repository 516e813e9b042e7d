// The POSIX layer's file operations, as the installer's routines see them.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "e2e/fixture.h"
#include "platform/platform.h"
#include "platform/posix/layer.h"

using namespace fixture;

namespace {

std::string read(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PosixFs : public testing::Test {
protected:
    void SetUp() override
    {
        root = temp.path();
        build(root, {file("a.h", "A"), file("b.h", "B"), readonly("ro.h", "R"), dir("INCLUDE")});
    }
    std::string at(const char *rel) { return (root / rel).string(); }

    TempDir temp;
    fs::path root;
};

TEST_F(PosixFs, DeletionAfterCopyLooksImmediate)
{
    ASSERT_TRUE(CopyFileA(at("a.h").c_str(), at("INCLUDE\\a.h").c_str(), FALSE));
    ASSERT_TRUE(DeleteFileA(at("a.h").c_str()));
    WIN32_FIND_DATAA found;
    EXPECT_EQ(FindFirstFileA(at("a.h").c_str(), &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(root / "a.h"));
    EXPECT_EQ(read(root / "INCLUDE/a.h"), "A");
}

TEST_F(PosixFs, CopyOntoANameAboutToBeDeletedKeepsTheCopy)
{
    // A copy into INCLUDE, a deletion there, then a copy onto the deleted name.
    ASSERT_TRUE(CopyFileA(at("a.h").c_str(), at("INCLUDE\\a.h").c_str(), FALSE));
    ASSERT_TRUE(DeleteFileA(at("INCLUDE\\a.h").c_str()));
    ASSERT_TRUE(CopyFileA(at("b.h").c_str(), at("INCLUDE\\a.h").c_str(), FALSE));
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(at("*.h").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    EXPECT_EQ(read(root / "INCLUDE/a.h"), "B");
}

TEST_F(PosixFs, ReadOnlyFilesRefuseDeletionAndReplacement)
{
    EXPECT_FALSE(DeleteFileA(at("ro.h").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CopyFileA(at("a.h").c_str(), at("ro.h").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read(root / "ro.h"), "R");
}

TEST_F(PosixFs, CopyOntoItselfFailsAndKeepsTheFile)
{
    EXPECT_FALSE(CopyFileA(at("a.h").c_str(), at("INCLUDE\\..\\a.h").c_str(), FALSE));
    EXPECT_EQ(read(root / "a.h"), "A");
}

struct stat stat_of(const fs::path &p)
{
    struct stat st = {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
}

/* Copies name into INCLUDE and deletes it, as the installer moves a file. */
void move_in(const fs::path &root, const char *name)
{
    ASSERT_TRUE(CopyFileA((root / name).c_str(), (root / "INCLUDE" / name).c_str(), FALSE));
    ASSERT_TRUE(DeleteFileA((root / name).c_str()));
}

// A file that will really be deleted gets the source's own data under the
// target's name: the same file, so owner, mode and times come along.
TEST_F(PosixFs, MovedFileKeepsItsOwnData)
{
    bool root_user = geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(lchown((root / "a.h").c_str(), 65534, 65534), 0);
    }
    fs::permissions(root / "a.h", fs::perms(04750));
    struct stat before = stat_of(root / "a.h");
    move_in(root, "a.h");
    struct stat after = stat_of(root / "INCLUDE/a.h");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    if (root_user) {
        EXPECT_EQ(after.st_uid, 65534u);
    }
    EXPECT_EQ(after.st_mode & 07777, 04750u);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(root / "a.h"));
}

// Every file that may not be deleted, or whose data is not its own alone,
// gets a real copy: two independent files.
TEST_F(PosixFs, FilesThatStayGetIndependentCopies)
{
    fs::create_hard_link(root / "b.h", root / "b.second");
    ASSERT_TRUE(CopyFileA(at("ro.h").c_str(), at("INCLUDE/ro.h").c_str(), FALSE));
    EXPECT_FALSE(DeleteFileA(at("ro.h").c_str()));
    move_in(root, "b.h");
    EXPECT_NE(stat_of(root / "INCLUDE/ro.h").st_ino, stat_of(root / "ro.h").st_ino);
    EXPECT_NE(stat_of(root / "INCLUDE/b.h").st_ino, stat_of(root / "b.second").st_ino);
    EXPECT_EQ(read(root / "INCLUDE/ro.h"), "R");
    EXPECT_EQ(read(root / "INCLUDE/b.h"), "B");
}

// A copy that no deletion follows: a file the layer moves by renaming (one
// name, writable, the same file system) is at its target only; a real copy
// (the source has a second name) is a file of its own beside it. Either way
// nothing later changes it.
TEST_F(PosixFs, CopyWithoutDeletionIsFinishedWhenItReturns)
{
    fs::create_hard_link(root / "b.h", root / "b.second");
    ASSERT_TRUE(CopyFileA(at("a.h").c_str(), at("INCLUDE/a.h").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(at("b.h").c_str(), at("INCLUDE/b.h").c_str(), FALSE));
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(at("*.h").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    EXPECT_FALSE(fs::exists(root / "a.h")) << "moved";
    EXPECT_EQ(read(root / "INCLUDE/a.h"), "A");
    EXPECT_NE(stat_of(root / "INCLUDE/b.h").st_ino, stat_of(root / "b.h").st_ino);
    EXPECT_EQ(stat_of(root / "b.h").st_nlink, 2u);
    EXPECT_EQ(read(root / "INCLUDE/b.h"), "B");
    EXPECT_EQ(read(root / "b.h"), "B");
}

// Cut short between placement and deletion: the next run finds the target
// already is the source's file, and completes the move.
TEST_F(PosixFs, TargetAlreadyTheSourcesFileCountsAsPlaced)
{
    fs::create_hard_link(root / "a.h", root / "INCLUDE/a.h");
    move_in(root, "a.h");
    EXPECT_FALSE(fs::exists(root / "a.h"));
    EXPECT_EQ(read(root / "INCLUDE/a.h"), "A");
    EXPECT_EQ(stat_of(root / "INCLUDE/a.h").st_nlink, 1u);
}

TEST_F(PosixFs, RealCopyKeepsHoles)
{
    const off_t size = off_t(1) << 30;
    {
        std::ofstream out(root / "big.lib", std::ios::binary);
        out << "head";
    }
    ASSERT_EQ(truncate((root / "big.lib").c_str(), size), 0);
    {
        std::fstream out(root / "big.lib", std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(size - 4);
        out << "tail";
    }
    fs::create_hard_link(root / "big.lib", root / "big.second");  // forces a real copy
    ASSERT_TRUE(CopyFileA(at("big.lib").c_str(), at("INCLUDE/big.lib").c_str(), FALSE));
    struct stat st = stat_of(root / "INCLUDE/big.lib");
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(st.st_blocks * 512, 4 << 20) << "holes were written out";
    EXPECT_NE(st.st_ino, stat_of(root / "big.lib").st_ino);
    std::ifstream in(root / "INCLUDE/big.lib", std::ios::binary);
    char head[5] = {}, tail[5] = {};
    in.read(head, 4);
    in.seekg(size - 4);
    in.read(tail, 4);
    EXPECT_STREQ(head, "head");
    EXPECT_STREQ(tail, "tail");
}

TEST_F(PosixFs, CopyCarriesModeAndModificationTime)
{
    fs::permissions(root / "a.h", fs::perms(0640));
    auto when = fs::last_write_time(root / "a.h") - std::chrono::hours(48);
    fs::last_write_time(root / "a.h", when);
    ASSERT_TRUE(CopyFileA(at("a.h").c_str(), at("INCLUDE/a.h").c_str(), FALSE));
    EXPECT_EQ(fs::status(root / "INCLUDE/a.h").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::last_write_time(root / "INCLUDE/a.h"), when);
}

TEST_F(PosixFs, SpecialFilesAreRefusedWithoutBlocking)
{
    ASSERT_EQ(mkfifo(at("pipe.h").c_str(), 0644), 0);
    EXPECT_FALSE(CopyFileA(at("pipe.h").c_str(), at("INCLUDE/pipe.h").c_str(), FALSE));
    EXPECT_FALSE(CopyFileA(at("INCLUDE").c_str(), at("x.h").c_str(), FALSE));
    EXPECT_FALSE(fs::exists(root / "INCLUDE/pipe.h"));
}

TEST_F(PosixFs, MoveNeverReplaces)
{
    EXPECT_FALSE(MoveFileA(at("a.h").c_str(), at("b.h").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read(root / "a.h"), "A");
    EXPECT_EQ(read(root / "b.h"), "B");
    EXPECT_TRUE(MoveFileA(at("a.h").c_str(), at("INCLUDE\\a.h").c_str()));
    EXPECT_EQ(read(root / "INCLUDE/a.h"), "A");
}

// Two names a case-insensitive disk would take for one: neither is copied
// while both stand, whichever is asked for; once one is gone, the other moves.
TEST_F(PosixFs, CaseTwinsAreRefused)
{
    build(root, {file("A.h", "upper")});
    for (const char *name : {"a.h", "A.h"}) {
        EXPECT_FALSE(CopyFileA(at(name).c_str(), at("INCLUDE\\x.h").c_str(), FALSE)) << name;
        EXPECT_EQ(GetLastError(), ERROR_DUP_NAME) << name;
    }
    EXPECT_FALSE(fs::exists(root / "INCLUDE/x.h"));
    EXPECT_EQ(read(root / "a.h"), "A");
    EXPECT_EQ(read(root / "A.h"), "upper");
    fs::remove(root / "A.h");  // by another process: the index checks what it lists
    move_in(root, "a.h");
    EXPECT_EQ(read(root / "INCLUDE/a.h"), "A");
}

// A case twin another process makes after the directory was read, by each
// way a name can appear: the source stays while its twin stands beside it,
// whether it would be moved by renaming or really copied (a second name).
TEST_F(PosixFs, CaseTwinMadeAfterTheDirectoryWasReadIsRefused)
{
    const struct {
        const char *how;
        void (*make)(const fs::path &twin);
    } ways[] = {
        {"created", [](const fs::path &twin) { std::ofstream(twin, std::ios::binary) << "upper"; }},
        {"renamed in",
         [](const fs::path &twin) {
             std::ofstream(twin.string() + ".saving", std::ios::binary) << "upper";
             fs::rename(twin.string() + ".saving", twin);
         }},
        {"linked", [](const fs::path &twin) {
             std::ofstream(twin.string() + ".first", std::ios::binary) << "upper";
             fs::create_hard_link(twin.string() + ".first", twin);
         }},
    };
    for (const auto &way : ways) {
        for (bool second_name : {false, true}) {
            SCOPED_TRACE(std::string(way.how) + (second_name ? ", source with a second name" : ""));
            TempDir scratch;
            fs::path r = scratch.path();
            build(r, {file("a.h", "A"), file("b.h", "B")});
            // Made through the layer, which then forgets what it read of
            // directories the loop removed (a new one may get an old identity).
            ASSERT_TRUE(CreateDirectoryA((r / "INCLUDE").c_str(), nullptr));
            if (second_name)
                fs::create_hard_link(r / "a.h", r / "a.second");
            // The first move reads the directory into the index.
            ASSERT_TRUE(CopyFileA((r / "b.h").c_str(), (r / "INCLUDE\\b.h").c_str(), FALSE));
            ASSERT_TRUE(DeleteFileA((r / "b.h").c_str()));
            way.make(r / "A.h");
            EXPECT_FALSE(CopyFileA((r / "a.h").c_str(), (r / "INCLUDE\\a.h").c_str(), FALSE));
            EXPECT_EQ(GetLastError(), ERROR_DUP_NAME);
            EXPECT_EQ(read(r / "a.h"), "A");
            EXPECT_EQ(read(r / "A.h"), "upper");
            EXPECT_FALSE(fs::exists(r / "INCLUDE/a.h"));
            EXPECT_FALSE(fs::exists(r / "INCLUDE/A.h"));
        }
    }
    ASSERT_TRUE(CreateDirectoryA(at("forget").c_str(), nullptr));
}

// A case variant the index listed but another process removed is not used:
// the copy takes the name it was given.
TEST_F(PosixFs, VariantRemovedMeanwhileIsNotUsed)
{
    build(root, {file("INCLUDE/B.H", "old"), file("INCLUDE/A.H", "old")});
    move_in(root, "a.h");  // reads INCLUDE into the index
    EXPECT_EQ(read(root / "INCLUDE/A.H"), "A");
    fs::remove(root / "INCLUDE/B.H");
    move_in(root, "b.h");
    EXPECT_EQ(read(root / "INCLUDE/b.h"), "B");
    EXPECT_FALSE(fs::exists(root / "INCLUDE/B.H"));
}

TEST_F(PosixFs, CurrentDirectoryLengthContract)
{
    fs::path back = fs::current_path();
    fs::current_path(root);
    std::string cwd = fs::current_path().string();
    char small[4];
    EXPECT_EQ(GetCurrentDirectoryA(sizeof small, small), cwd.size() + 1);
    std::string buffer(cwd.size() + 1, '\0');
    EXPECT_EQ(GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data()), cwd.size());
    EXPECT_STREQ(buffer.c_str(), cwd.c_str());
    fs::current_path(back);
}

TEST_F(PosixFs, SearchTakesEachMatchOnceWhileDeleting)
{
    for (int i = 0; i < 300; ++i)
        build(root, {file("n" + std::to_string(i) + ".lib", std::to_string(i))});
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(at("*.LIB").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::set<std::string> seen;
    do {
        EXPECT_TRUE(seen.insert(found.cFileName).second) << found.cFileName << " twice";
        ASSERT_TRUE(CopyFileA((root / found.cFileName).c_str(), (root / "INCLUDE" / found.cFileName).c_str(), FALSE));
        ASSERT_TRUE(DeleteFileA((root / found.cFileName).c_str()));
    } while (FindNextFileA(search, &found));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(search);
    EXPECT_EQ(seen.size(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_FALSE(fs::exists(root / ("n" + std::to_string(i) + ".lib")));
}

// An errno with a Win32 code of its meaning gets that code; any other keeps
// its own number above the base, never a code that says something else
// (the closing message shows it as "error N").
TEST(ErrnoCodes, EachErrnoGetsItsMeaningOrItsOwnNumber)
{
    const struct {
        int e;
        DWORD code;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {ENOSPC, ERROR_DISK_FULL},
        {EIO, ERROR_WRITE_FAULT},
        {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
        {ENOLINK, ERROR_POSIX_ERRNO_BASE + ENOLINK},
        {EOPNOTSUPP, ERROR_POSIX_ERRNO_BASE + EOPNOTSUPP},
        {ENXIO, ERROR_POSIX_ERRNO_BASE + ENXIO},
        {EOVERFLOW, ERROR_POSIX_ERRNO_BASE + EOVERFLOW},
        {ESTALE, ERROR_POSIX_ERRNO_BASE + ESTALE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(from_errno(c.e), c.code) << strerror(c.e);
}

}  // namespace
