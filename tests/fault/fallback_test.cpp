// File systems that lack a call the layer prefers, as FUSE servers do (FAT,
// exFAT, NTFS): no exclusive rename (renameat2 with a flag answers EINVAL),
// no hard links (EPERM), no ftruncate (EPERM), no chmod (ENOSYS). The linker
// sends the layer's calls here (--wrap), which refuse as such a server does;
// the run must still place every file, whole, and leave nothing of its own.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <fstream>
#include <string>

#include "doubles/box_double.h"
#include "e2e/fixture.h"
#include "installer/install.h"

using namespace fixture;

namespace {

struct Lacks {
    bool exclusive_rename, links, ftruncate, chmod;
};
Lacks lacks;  // armed only while the run runs

}  // namespace

extern "C" {
int __real_renameat2(int, const char *, int, const char *, unsigned);
int __real_linkat(int, const char *, int, const char *, int);
int __real_link(const char *, const char *);
int __real_ftruncate(int, off_t);
int __real_fchmod(int, mode_t);

int __wrap_renameat2(int olddir, const char *oldpath, int newdir, const char *newpath, unsigned flags)
{
    if (lacks.exclusive_rename && flags) {
        errno = EINVAL;
        return -1;
    }
    return __real_renameat2(olddir, oldpath, newdir, newpath, flags);
}

int __wrap_linkat(int olddir, const char *oldpath, int newdir, const char *newpath, int flags)
{
    if (lacks.links) {
        errno = EPERM;
        return -1;
    }
    return __real_linkat(olddir, oldpath, newdir, newpath, flags);
}

int __wrap_link(const char *oldpath, const char *newpath)
{
    if (lacks.links) {
        errno = EPERM;
        return -1;
    }
    return __real_link(oldpath, newpath);
}

int __wrap_ftruncate(int fd, off_t length)
{
    if (lacks.ftruncate) {
        errno = EPERM;
        return -1;
    }
    return __real_ftruncate(fd, length);
}

int __wrap_fchmod(int fd, mode_t mode)
{
    if (lacks.chmod) {
        errno = ENOSYS;
        return -1;
    }
    return __real_fchmod(fd, mode);
}
}

namespace {

struct Case {
    const char *name;
    Lacks lacks;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

const Case cases[] = {
    {"NoExclusiveRename", {true, false, false, false}},
    {"NoExclusiveRenameNorLinks", {true, true, false, false}},
    {"NoFtruncate", {false, false, true, false}},
    {"NoChmod", {false, false, false, true}},
    {"NothingOfIt", {true, true, true, true}},
};

class Lacking : public testing::TestWithParam<Case> {};

// Headers with a second name are really copied, and their sources deleted
// through an aside; the others and mandelf.h are moved by renaming; one
// ends in a hole, which only a size set at the end gives the copy.
TEST_P(Lacking, EveryFileIsPlacedWholeAndNothingIsLeft)
{
    TempDir temp;
    const std::string sparse = "s" + std::string((1 << 20) - 1, '\0');
    Tree package = {file("a.h", "a"),     file("b.h", "b"),          file("c.h", "c"),
                    file("z.lib", "z"),   file("mandelf.h", "m"),    file("readme.txt", "r"),
                    file("links/a", "a"), file("links/z", "z")};
    build(temp.path(), package);
    fs::remove(temp.path() / "links/a");
    fs::remove(temp.path() / "links/z");
    fs::create_hard_link(temp.path() / "a.h", temp.path() / "links/a");
    fs::create_hard_link(temp.path() / "z.lib", temp.path() / "links/z");
    {
        std::ofstream(temp.path() / "s.h", std::ios::binary) << "s";
        fs::resize_file(temp.path() / "s.h", sparse.size());  // a hole to the end
        fs::create_hard_link(temp.path() / "s.h", temp.path() / "links/s");
    }

    fs::path back = fs::current_path();
    fs::current_path(temp.path());
    box_double::reset();
    lacks = GetParam().lacks;
    int status = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    lacks = {};
    fs::current_path(back);

    Tree want = {dir("INCLUDE"),           file("INCLUDE/a.h", "a"),  file("INCLUDE/b.h", "b"),
                 file("INCLUDE/c.h", "c"), file("INCLUDE/s.h", sparse), dir("LIB"),
                 file("LIB/z.lib", "z"),   file("mandelf.h", "m"),    file("readme.txt", "r"),
                 dir("links"),             file("links/a", "a"),      file("links/s", sparse),
                 file("links/z", "z")};
    Tree got = snapshot(temp.path());
    EXPECT_EQ(got, sorted(want)) << describe(got);
    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(box_double::boxes()[0].text, "BRELK successfully installed!");
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Lacking, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
