// The POSIX layer's current directory: the path GetCurrentDirectoryA read
// enters the directory that was read, or nothing, whatever was done to that
// path since.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "e2e/fixture.h"
#include "platform/platform.h"

using namespace fixture;

namespace {

struct Case {
    const char *name;
    std::function<void(const fs::path &dir)> change;  // done to the path once it was read
    bool enters;  // whether the path read still enters the directory read
    DWORD error;  // else why not
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

void replace(const fs::path &dir)
{
    fs::rename(dir, dir.string() + ".old");
    fs::create_directory(dir);
}

const Case cases[] = {
    {"Unchanged", [](const fs::path &) {}, true, 0},
    {"RenamedAwayAndAnotherMadeAtItsPath", replace, false, ERROR_PATH_NOT_FOUND},
    {"RenamedAwayAndALinkToAnotherMadeAtItsPath",
     [](const fs::path &dir) {
         fs::rename(dir, dir.string() + ".old");
         fs::create_directory(dir.string() + ".other");
         fs::create_directory_symlink(dir.string() + ".other", dir);
     },
     false, ERROR_PATH_NOT_FOUND},
    // Another way to the same directory is still that directory.
    {"RenamedAwayAndALinkToItMadeAtItsPath",
     [](const fs::path &dir) {
         fs::rename(dir, dir.string() + ".old");
         fs::create_directory_symlink(dir.string() + ".old", dir);
     },
     true, 0},
    {"RenamedAway", [](const fs::path &dir) { fs::rename(dir, dir.string() + ".old"); }, false,
     ERROR_FILE_NOT_FOUND},
};

class CurrentDirectory : public testing::TestWithParam<Case> {};

TEST_P(CurrentDirectory, PathReadEntersTheDirectoryReadOrNothing)
{
    const Case &c = GetParam();
    TempDir temp;
    fs::path dir = fs::canonical(temp.path()) / "package";
    fs::create_directories(dir / "INCLUDE");
    fs::path back = fs::current_path();
    fs::current_path(dir);
    struct stat read_st;
    ASSERT_EQ(stat(".", &read_st), 0);

    char path[500];
    DWORD length = GetCurrentDirectoryA(sizeof path - 1, path);
    ASSERT_GT(length, 0u);
    ASSERT_EQ(std::string(path), dir.string());
    // The run enters a subdirectory and comes back.
    ASSERT_TRUE(SetCurrentDirectoryA("INCLUDE"));
    c.change(dir);

    SetLastError(0);
    BOOL entered = SetCurrentDirectoryA(path);
    DWORD error = GetLastError();
    struct stat now;
    ASSERT_EQ(stat(".", &now), 0);
    fs::current_path(back);

    if (c.enters) {
        EXPECT_TRUE(entered);
        EXPECT_TRUE(now.st_dev == read_st.st_dev && now.st_ino == read_st.st_ino);
    } else {
        EXPECT_FALSE(entered);
        EXPECT_EQ(error, c.error);
        // Still in the directory read's INCLUDE, wherever it went.
        std::string include_path = dir.string() + ".old/INCLUDE";
        struct stat include;
        ASSERT_EQ(stat(include_path.c_str(), &include), 0);
        EXPECT_TRUE(now.st_dev == include.st_dev && now.st_ino == include.st_ino);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, CurrentDirectory, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
