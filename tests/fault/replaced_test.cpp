// The package directory renamed away while the run is under way, and a new
// directory made at its path, at exact moments made by the test seam: the
// linker sends the run's entering of directories, its searches and its
// copies here (--wrap). Whatever the moment, the new directory stays as it
// was, nothing of the package is lost, and the run tells it could not enter
// its package again, unless every step had already run on the package it
// started on. The layer here finishes a step in the package it started on;
// the Windows layer names the package's files through its path, and once
// that names another directory its searches and copies there fail with
// ERROR_PATH_NOT_FOUND: cases marked so answer that way.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "doubles/box_double.h"
#include "e2e/fixture.h"
#include "installer/install.h"

using namespace fixture;

namespace {

const char ok[] = "BRELK successfully installed!";
const char stranded[] = "BRELK was not completely installed: the package directory could not be entered again.";

enum class Op { EnterPackage, Copy, Search };

fs::path package_path;  // where the package is when the run starts
Op replace_at;
int replace_before;  // the call of replace_at before which the package is replaced
int calls[3];
bool replaced;            // the package is no longer at its path
bool through_path;        // the layer answers as one that names files through the package's path

// Made at the package's path: what the run must not touch, and bait for each step.
const Tree newcomer = {file("new.h", "new header"), file("new.lib", "new library"), dir("INCLUDE"),
                       file("INCLUDE/mandelf.h", "new mandelf")};

void replace_when(Op op)
{
    if (++calls[static_cast<int>(op)] != replace_before || op != replace_at)
        return;
    fs::rename(package_path, package_path.string() + ".old");
    fs::create_directory(package_path);
    build(package_path, newcomer);
    replaced = true;
}

/* Whether the call, on a relative name, fails as the Windows layer's does once the path names another directory. */
bool path_taken(LPCSTR name)
{
    if (!replaced || !through_path || name[0] == '/')
        return false;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return true;
}

}  // namespace

extern "C" {
BOOL __real_SetCurrentDirectoryA(LPCSTR);
BOOL __real_CopyFileA(LPCSTR, LPCSTR, BOOL);
HANDLE __real_FindFirstFileA(LPCSTR, WIN32_FIND_DATAA *);

BOOL __wrap_SetCurrentDirectoryA(LPCSTR path)
{
    // The package directory is the one entered by its full path.
    if (path[0] == '/')
        replace_when(Op::EnterPackage);
    return __real_SetCurrentDirectoryA(path);
}

BOOL __wrap_CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists)
{
    replace_when(Op::Copy);
    return path_taken(from) ? FALSE : __real_CopyFileA(from, to, fail_if_exists);
}

HANDLE __wrap_FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *found)
{
    replace_when(Op::Search);
    return path_taken(pattern) ? INVALID_HANDLE_VALUE : __real_FindFirstFileA(pattern, found);
}
}

namespace {

struct Case {
    const char *name;
    Op op;
    int before;
    Tree after;  // the package, wherever it went
    const char *message;
    int status;
    bool through_path = false;  // the layer names files through the package's path
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

const Tree package = {file("a.h", "a"), file("b.h", "b"), file("mandelf.h", "m"), file("x.lib", "x"),
                      file("y.lib", "y"), file("readme.txt", "r")};

const Tree headers_placed = {dir("INCLUDE"),         file("INCLUDE/a.h", "a"), file("INCLUDE/b.h", "b"),
                             file("INCLUDE/mandelf.h", "m"), file("readme.txt", "r"), file("x.lib", "x"),
                             file("y.lib", "y")};

// The package is entered once by each step, before it touches anything;
// the copies are a.h, b.h, mandelf.h, then x.lib and y.lib.
const Case cases[] = {
    {"BeforeTheFirstStep", Op::EnterPackage, 1, package, stranded, 1},
    {"AmidTheHeaders", Op::Copy, 2, headers_placed, stranded, 1},
    {"BeforeMandelfComesBack", Op::EnterPackage, 2, headers_placed, stranded, 1},
    {"BeforeTheLibraries", Op::EnterPackage, 3,
     {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/b.h", "b"), file("mandelf.h", "m"),
      file("readme.txt", "r"), file("x.lib", "x"), file("y.lib", "y")},
     stranded, 1},
    // A step under way runs on to its end in the package it started on; when
    // that is the last, every step has, and the package is complete.
    {"BeforeTheFirstLibraryIsCopied", Op::Copy, 4,
     {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/b.h", "b"), dir("LIB"), file("LIB/x.lib", "x"),
      file("LIB/y.lib", "y"), file("mandelf.h", "m"), file("readme.txt", "r")},
     ok, 0},
    {"AmidTheLibraries", Op::Copy, 5,
     {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/b.h", "b"), dir("LIB"), file("LIB/x.lib", "x"),
      file("LIB/y.lib", "y"), file("mandelf.h", "m"), file("readme.txt", "r")},
     ok, 0},
    // Through the package's path, a step under way stops where it finds
    // the path taken, and the run says so; the searches are of "*" (is the
    // package readable), "*.h", "INCLUDE\mandelf.h", then "*.lib".
    {"BeforeTheFirstLibraryIsCopiedThroughThePath", Op::Copy, 4,
     {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/b.h", "b"), dir("LIB"), file("mandelf.h", "m"),
      file("readme.txt", "r"), file("x.lib", "x"), file("y.lib", "y")},
     stranded, 1, true},
    {"BeforeTheLibrarySearchThroughThePath", Op::Search, 4,
     {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/b.h", "b"), dir("LIB"), file("mandelf.h", "m"),
      file("readme.txt", "r"), file("x.lib", "x"), file("y.lib", "y")},
     stranded, 1, true},
};

class Replaced : public testing::TestWithParam<Case> {};

TEST_P(Replaced, NewDirectoryUntouchedAndPackageKept)
{
    const Case &c = GetParam();
    TempDir temp;
    package_path = fs::canonical(temp.path()) / "package";
    fs::create_directories(package_path);
    build(package_path, package);
    replace_at = c.op;
    replace_before = c.before;
    calls[0] = calls[1] = calls[2] = 0;
    replaced = false;
    through_path = c.through_path;

    fs::path back = fs::current_path();
    fs::current_path(package_path);
    box_double::reset();
    int status = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    fs::current_path(back);
    replace_before = 0;

    ASSERT_TRUE(fs::exists(package_path.string() + ".old")) << "the package was never replaced";
    EXPECT_EQ(snapshot(package_path), sorted(newcomer)) << describe(snapshot(package_path));
    Tree kept = snapshot(package_path.string() + ".old");
    EXPECT_EQ(kept, sorted(c.after)) << describe(kept);
    EXPECT_EQ(status, c.status);
    auto boxes = box_double::boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.message);
}

INSTANTIATE_TEST_SUITE_P(Moments, Replaced, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
