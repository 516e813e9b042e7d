// The flush that makes copies durable fails (an I/O error): no real copy
// is made, no source deleted, and the run must say so, naming each file.
// The linker sends the layer's flushes here (--wrap).
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "doubles/box_double.h"
#include "e2e/fixture.h"
#include "installer/install.h"

using namespace fixture;

namespace {
bool flush_fails;
}

extern "C" {
int __real_syncfs(int fd);
int __real_fsync(int fd);
int __real_fdatasync(int fd);

int __wrap_syncfs(int fd)
{
    if (flush_fails) {
        errno = EIO;
        return -1;
    }
    return __real_syncfs(fd);
}

int __wrap_fsync(int fd)
{
    if (flush_fails) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

int __wrap_fdatasync(int fd)
{
    if (flush_fails) {
        errno = EIO;
        return -1;
    }
    return __real_fdatasync(fd);
}
}

namespace {

/* One run in dir while every flush fails; its exit status. */
int run_with_failing_flush(const fs::path &dir)
{
    fs::path back = fs::current_path();
    fs::current_path(dir);
    flush_fails = true;
    box_double::reset();
    int status = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    flush_fails = false;
    fs::current_path(back);
    return status;
}

TEST(Flush, FailedFlushDeletesNothingAndSaysSo)
{
    TempDir temp;
    Tree package = {file("a.h", "a"), file("b.h", "b"), file("z.lib", "z"), file("mandelf.h", "m")};
    build(temp.path(), package);
    // Second names make them real copies: a file with one name is placed by
    // renaming, which needs no flush.
    for (const char *name : {"a.h", "b.h", "z.lib"})
        fs::create_hard_link(temp.path() / name, temp.path() / (std::string(name) + ".second"));
    int status = run_with_failing_flush(temp.path());

    Tree got = snapshot(temp.path());
    // Every source is still at the top, and no copy stands.
    for (const char *name : {"a.h", "b.h", "z.lib", "mandelf.h"})
        EXPECT_TRUE(fs::exists(temp.path() / name)) << name << "\n" << describe(got);
    for (const char *name : {"INCLUDE/a.h", "INCLUDE/b.h", "LIB/z.lib"})
        EXPECT_FALSE(fs::exists(temp.path() / name)) << name << "\n" << describe(got);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(box_double::boxes().size(), 1u);
    const std::string text = box_double::boxes()[0].text;
    EXPECT_EQ(text.rfind("BRELK was not completely installed: 3 files could not be moved and were left in place: ", 0),
              0u)
        << text;
    for (const char *named : {"a.h (the disk could not be written)", "b.h (the disk could not be written)",
                              "z.lib (the disk could not be written)"})
        EXPECT_NE(text.find(named), std::string::npos) << text;
}

// A file with one name is moved by renaming it, which the flush does not guard.
TEST(Flush, MovesByRenamingNeedNoFlush)
{
    TempDir temp;
    build(temp.path(), {file("a.h", "a"), file("z.lib", "z"), file("mandelf.h", "m")});
    EXPECT_EQ(run_with_failing_flush(temp.path()), 0);
    EXPECT_EQ(snapshot(temp.path()), sorted({dir("INCLUDE"), file("INCLUDE/a.h", "a"), dir("LIB"),
                                             file("LIB/z.lib", "z"), file("mandelf.h", "m")}));
}

}  // namespace
