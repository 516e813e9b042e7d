// Names without regard to case at scale. The linker sends the layer's
// directory opens here (--wrap), which count how often a run reads each
// directory: a bounded number of times, however many names it holds. And
// case twins past any fixed table's size, run after run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "doubles/box_double.h"
#include "e2e/fixture.h"
#include "installer/install.h"

using namespace fixture;

namespace {
std::map<std::pair<dev_t, ino_t>, int> reads;
bool counting;

void count(int fd)
{
    struct stat st;
    if (counting && fstat(fd, &st) == 0)
        ++reads[{st.st_dev, st.st_ino}];
}
}  // namespace

extern "C" {
DIR *__real_opendir(const char *name);
DIR *__real_fdopendir(int fd);

DIR *__wrap_opendir(const char *name)
{
    DIR *dir = __real_opendir(name);
    if (dir)
        count(dirfd(dir));
    return dir;
}

DIR *__wrap_fdopendir(int fd)
{
    DIR *dir = __real_fdopendir(fd);
    if (dir)
        count(fd);
    return dir;
}
}

namespace {

std::string read(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path &p, const std::string &content)
{
    std::ofstream(p, std::ios::binary) << content;
}

int install(const fs::path &root)
{
    fs::path back = fs::current_path();
    fs::current_path(root);
    box_double::reset();
    int status = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    fs::current_path(back);
    return status;
}

std::pair<dev_t, ino_t> id(const fs::path &p)
{
    struct stat st = {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return {st.st_dev, st.st_ino};
}

/* Reads of the package directory, INCLUDE and LIB in one run over n headers, half of them over upper-case namesakes. */
std::map<std::string, int> reads_of_a_run(int n)
{
    TempDir temp;
    fs::path root = temp.path();
    fs::create_directories(root / "INCLUDE");
    fs::create_directories(root / "LIB");
    char name[32];
    for (int i = 0; i < n; ++i) {
        snprintf(name, sizeof name, "h%05d.h", i);
        put(root / name, name);
        if (i % 2 == 0) {
            snprintf(name, sizeof name, "INCLUDE/H%05d.H", i);
            put(root / name, "old");
        }
    }
    put(root / "z.lib", "z");
    put(root / "mandelf.h", "m");
    reads.clear();
    counting = true;
    int status = install(root);
    counting = false;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(box_double::boxes().at(0).text, "BRELK successfully installed!");
    // Replaced under the names they had, with the new bytes.
    EXPECT_EQ(read(root / "INCLUDE/H00000.H"), "h00000.h");
    EXPECT_EQ(read(root / "INCLUDE/h00001.h"), "h00001.h");
    EXPECT_FALSE(fs::exists(root / "INCLUDE/h00000.h"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "INCLUDE"), fs::directory_iterator()), n);
    return {{"package", reads[id(root)]}, {"INCLUDE", reads[id(root / "INCLUDE")]}, {"LIB", reads[id(root / "LIB")]}};
}

TEST(NameIndex, EachDirectoryIsReadABoundedNumberOfTimes)
{
    std::map<std::string, int> few = reads_of_a_run(10), many = reads_of_a_run(20000);
    EXPECT_EQ(few, many);
    // Per run: the check that it can be listed, one search a step, one read
    // for the name index a step, one look for leftovers of a dead run.
    for (const auto &[dir, n] : many)
        EXPECT_LE(n, 8) << dir;
}

// Past the 16,384 names a fixed table would hold: every pair stays whole at
// the top, in the first run and the ones that follow.
TEST(NameIndex, TwinsAtAnyCountStayInEveryRun)
{
    TempDir temp;
    fs::path root = temp.path();
    char name[32];
    for (int i = 0; i < 20000; ++i) {
        snprintf(name, sizeof name, "h%05d.h", i);
        put(root / name, name);
    }
    for (int i = 0; i < 300; ++i)
        for (const char *form : {"t%03d.h", "T%03d.h"}) {
            snprintf(name, sizeof name, form, i);
            put(root / name, name);
        }
    for (int run = 1; run <= 3; ++run) {
        EXPECT_EQ(install(root), 1) << "run " << run;
        EXPECT_EQ(box_double::boxes().at(0).text.rfind(
                      "BRELK was not completely installed: 600 files could not be moved and were left in place: ", 0),
                  0u)
            << "run " << run;
        for (int i = 0; i < 300; ++i)
            for (const char *form : {"t%03d.h", "T%03d.h"}) {
                snprintf(name, sizeof name, form, i);
                EXPECT_EQ(read(root / name), name) << "run " << run;
            }
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "INCLUDE"), fs::directory_iterator()), 20000)
            << "run " << run;
    }
}

}  // namespace
