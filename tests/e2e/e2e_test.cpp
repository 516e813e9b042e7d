// The real program on package directories made for each case. One table,
// run against every build: BRELK_PROGRAM names the program, BRELK_LAUNCHER
// (optional) what starts it, BRELK_CAPTION the caption it is expected to
// show, BRELK_TARGET "win32" where the program is the Windows build.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/fixture.h"

using namespace fixture;

namespace {

const char ok[] = "BRELK successfully installed!";
const std::string one_left = "BRELK was not completely installed: 1 file could not be moved and was left in place: ";
const char unreadable[] = "BRELK was not installed: the current directory could not be read.";

struct Case {
    const char *name;
    Tree before;
    Tree after;           // the whole tree afterwards
    std::string message;  // the closing box's text
    int status;
    int runs = 1;
    size_t root_length = 0;             // the package directory's path is at least this long
    const char *posix_only = nullptr;   // why the Windows build cannot agree
    // A package directory of this name beside others: before and after then
    // describe the directory holding them all.
    const char *package_name = nullptr;
    // Where the builds cannot agree, what the Windows build does instead, and why.
    const char *windows_differs = nullptr;
    Tree win_after = {};
    std::string win_message = {};
    int win_status = 0;
    bool any_order = false;  // the files named may come in any order: the listing's
    // Files outside the package that a name of it could be read as (on
    // Windows, c:x.h is x.h in the current directory of drive C, its root
    // here): made in outside() before the run, and checked untouched after.
    Tree decoys = {};
};

/* The message with the files it names sorted, for cases that name them in the listing's order. */
std::string names_sorted(const std::string &message)
{
    const std::string head = "left in place: ";
    size_t at = message.find(head);
    size_t end = message.rfind('.');
    if (at == std::string::npos || end == std::string::npos || end < at)
        return message;
    at += head.size();
    std::vector<std::string> names;
    std::string rest = message.substr(at, end - at);
    for (size_t from = 0, to; from < rest.size(); from = to + 2) {
        to = rest.find("), ", from);
        to = to == std::string::npos ? rest.size() : to + 1;
        names.push_back(rest.substr(from, to - from));
    }
    std::sort(names.begin(), names.end());
    std::string sorted = message.substr(0, at);
    for (size_t i = 0; i < names.size(); ++i)
        sorted += (i ? ", " : "") + names[i];
    return sorted + message.substr(end);
}

const std::string twin = " (another file's name differs from it only in letter case)";

std::string env(const char *name, const char *fallback = "")
{
    const char *v = getenv(name);
    return v ? v : fallback;
}

// With the package directory at 245 characters, its INCLUDE path for this
// 250-character name is over 499 on both builds, while the directory itself
// stays within the 259 characters Windows allows a current directory.
const std::string a_long_name = std::string(248, 'n') + ".h";

// A header kept at the top by a folder in its place, named to forge a line
// of its own with the character or byte `forger`. The Windows build cannot
// name it in its code page and leaves it for that; the name shows the same.
Case forged(const char *name, const std::string &forger)
{
    const std::string header = "x" + forger + "FORGED: BRELK successfully installed!" + forger + ".h";
    const std::string shown = "x?FORGED: BRELK successfully installed!?.h";
    Tree tree = {file(header, "f"), dir("INCLUDE/" + header)};
    Tree after = {dir("INCLUDE"), dir("INCLUDE/" + header), dir("LIB"), file(header, "f")};
    Case c{name, tree, after, one_left + shown + " (a folder stands in its place in INCLUDE).", 1};
    c.windows_differs = "the Windows build cannot name a file whose name its code page lacks, and leaves it";
    c.win_after = after;
    c.win_message = one_left + shown + " (the name cannot be written as a Windows path).";
    c.win_status = 1;
    return c;
}

// Where a Windows path that leaves the package can lead: for the Windows
// build, drive C of the Wine prefix the program runs in; for the POSIX build,
// which reads no drive letters, the directory holding the package.
fs::path outside(const fs::path &holder)
{
    if (env("BRELK_TARGET") != "win32")
        return holder;
    std::string prefix = env("WINEPREFIX");
    if (prefix.empty())
        prefix = env("HOME") + "/.wine";
    return fs::path(prefix) / "drive_c";
}

// A row of names Windows reads as something other than a file of the
// package: the POSIX build places every such file like any other, the
// Windows build can place none of them by its name, and leaves each,
// named with that reason. Files named like them stay as they are.
Case unreachable(const char *name, Tree before, Tree posix_after, Tree win_after,
                 const std::vector<std::string> &win_left)
{
    Case c{name, std::move(before), std::move(posix_after), ok, 0};
    c.windows_differs = "Win32 reads these names as a drive's current directory, a device or a stream: the "
                        "Windows build leaves them and says why";
    c.win_after = std::move(win_after);
    const std::string reason = " (the name cannot be written as a Windows path)";
    c.win_message = win_left.size() == 1 ? one_left
                                         : "BRELK was not completely installed: " + std::to_string(win_left.size()) +
                                               " files could not be moved and were left in place: ";
    for (size_t i = 0; i < win_left.size(); ++i)
        c.win_message += (i ? ", " : "") + win_left[i] + reason;
    c.win_message += ".";
    c.win_status = 1;
    c.any_order = true;
    return c;
}

Case cases[] = {
    {"MixedPackage",
     {file("x.h", "x"), file("y.h", "y"), file("mandelf.h", "m"), file("z.lib", "z"), file("readme.txt", "r")},
     {dir("INCLUDE"), file("INCLUDE/x.h", "x"), file("INCLUDE/y.h", "y"), dir("LIB"), file("LIB/z.lib", "z"),
      file("mandelf.h", "m"), file("readme.txt", "r")},
     ok, 0},
    {"EmptyDirectory", {}, {dir("INCLUDE"), dir("LIB")}, ok, 0},
    {"ExistingHeaderIsReplaced",
     {file("x.h", "new"), file("INCLUDE/x.h", "old"), file("INCLUDE/keep.h", "k"), dir("LIB")},
     {dir("INCLUDE"), file("INCLUDE/keep.h", "k"), file("INCLUDE/x.h", "new"), dir("LIB")},
     ok, 0},
    {"TopLevelMandelfWins",
     {file("mandelf.h", "top"), file("INCLUDE/mandelf.h", "stale")},
     {dir("INCLUDE"), dir("LIB"), file("mandelf.h", "top")},
     ok, 0},
    {"SecondRunKeepsLayout",
     {file("x.h", "x"), file("mandelf.h", "m"), file("z.lib", "z"), file("readme.txt", "r")},
     {dir("INCLUDE"), file("INCLUDE/x.h", "x"), dir("LIB"), file("LIB/z.lib", "z"), file("mandelf.h", "m"),
      file("readme.txt", "r")},
     ok, 0, 2},
    // mandelf.h cannot come back up past a folder of its name: counted.
    {"FolderNamedMandelfAtTheTop",
     {dir("mandelf.h"), file("mandelf.h/inner.txt", "i"), file("INCLUDE/mandelf.h", "m"), file("x.h", "x")},
     {dir("INCLUDE"), file("INCLUDE/mandelf.h", "m"), file("INCLUDE/x.h", "x"), dir("LIB"), dir("mandelf.h"),
      file("mandelf.h/inner.txt", "i")},
     one_left + "mandelf.h (a folder stands in its place at the top level).", 1},
    {"DirectoryNamedLikeHeaderStays",
     {dir("old.h"), file("old.h/inner.h", "i"), file("a.h", "a")},
     {dir("INCLUDE"), file("INCLUDE/a.h", "a"), dir("LIB"), dir("old.h"), file("old.h/inner.h", "i")},
     ok, 0},
    {"ReadOnlyHeaderIsCopiedAndStays",
     {readonly("ro.h", "r"), file("z.lib", "z")},
     {dir("INCLUDE"), readonly("INCLUDE/ro.h", "r"), dir("LIB"), file("LIB/z.lib", "z"), readonly("ro.h", "r")},
     ok, 0},
    {"ReadOnlyHeaderSecondRun",
     {readonly("ro.h", "r"), file("x.h", "x")},
     {dir("INCLUDE"), readonly("INCLUDE/ro.h", "r"), file("INCLUDE/x.h", "x"), dir("LIB"), readonly("ro.h", "r")},
     ok, 0, 2},
    {"UpperCaseNames",
     {file("X.H", "x"), file("Z.LIB", "z"), file("MANDELF.H", "m")},
     {dir("INCLUDE"), file("INCLUDE/X.H", "x"), dir("LIB"), file("LIB/Z.LIB", "z"), file("MANDELF.H", "m")},
     ok, 0},
    // Names are found without regard to case, as on Windows.
    {"ExistingLowerCaseDirectoriesAreUsed",
     {file("include/old.h", "o"), file("lib/old.lib", "l"), file("x.h", "x"), file("z.lib", "z")},
     {dir("include"), file("include/old.h", "o"), file("include/x.h", "x"), dir("lib"), file("lib/old.lib", "l"),
      file("lib/z.lib", "z")},
     ok, 0},
    // Every copy after the first finds the directory by its name as spelled
    // ("INCLUDE") in the open target; each must still land in "include".
    {"ExistingLowerCaseDirectoryTakesEveryFile",
     {dir("include"), dir("lib"), file("a.h", "a"), file("b.h", "b"), file("C.H", "c"), file("MANDELF.H", "m"),
      file("x.lib", "x"), file("y.lib", "y")},
     {dir("include"), file("include/a.h", "a"), file("include/b.h", "b"), file("include/C.H", "c"), dir("lib"),
      file("lib/x.lib", "x"), file("lib/y.lib", "y"), file("MANDELF.H", "m")},
     ok, 0},
    {"OldUpperCaseHeaderIsReplaced",
     {file("INCLUDE/X.H", "old"), file("x.h", "new")},
     {dir("INCLUDE"), file("INCLUDE/X.H", "new"), dir("LIB")},
     ok, 0},
    {"TopLevelMandelfWinsOverAnUpperCaseOne",
     {file("INCLUDE/MANDELF.H", "stale"), file("mandelf.h", "top")},
     {dir("INCLUDE"), dir("LIB"), file("MANDELF.H", "top")},
     ok, 0},
    // Names the ANSI code page cannot spell: the 8-bit Windows functions
    // would show a look-alike (\xc4\x81, a with macron, as a).
    {"StartDirectoryTheCodePageCannotSpell",
     {file("\xc4\x81/x.h", "mine"), file("a/y.h", "look-alike")},
     {dir("\xc4\x81"), dir("\xc4\x81/INCLUDE"), file("\xc4\x81/INCLUDE/x.h", "mine"), dir("\xc4\x81/LIB"), dir("a"),
      file("a/y.h", "look-alike")},
     ok, 0, 1, 0, nullptr, "\xc4\x81",
     "POSIX names are bytes, and any of them can be spelled; the Windows build cannot name this directory in "
     "its code page",
     {dir("\xc4\x81"), file("\xc4\x81/x.h", "mine"), dir("a"), file("a/y.h", "look-alike")},
     unreadable, 1},
    {"HeaderTheCodePageCannotSpell",
     {file("\xc4\x81.h", "macron"), file("a.h", "plain")},
     {dir("INCLUDE"), file("INCLUDE/\xc4\x81.h", "macron"), file("INCLUDE/a.h", "plain"), dir("LIB")},
     ok, 0, 1, 0, nullptr, nullptr,
     "POSIX names are bytes; the Windows build leaves a name its code page cannot spell where it is, and "
     "shows the missing character as ?",
     {dir("INCLUDE"), file("INCLUDE/a.h", "plain"), dir("LIB"), file("\xc4\x81.h", "macron")},
     one_left + "?.h (the name cannot be written as a Windows path).", 1},
    {"OnlyLongNamesMatch",
     {file("foo.library", "f"), file("notes.hpp", "n"), file("a.lib", "a")},
     {dir("INCLUDE"), dir("LIB"), file("LIB/a.lib", "a"), file("foo.library", "f"), file("notes.hpp", "n")},
     ok, 0},
    {"FailedCopyKeepsSource",
     {file("x.h", "x"), file("y.h", "y"), dir("INCLUDE/x.h")},
     {dir("INCLUDE"), dir("INCLUDE/x.h"), file("INCLUDE/y.h", "y"), dir("LIB"), file("x.h", "x")},
     one_left + "x.h (a folder stands in its place in INCLUDE).", 1},
    // A file named like the folder, in another case, keeps INCLUDE from being made.
    {"FileInTheWayOfInclude",
     {file("include", "f"), file("x.h", "x")},
     {file("include", "f"), file("x.h", "x"), dir("LIB")},
     one_left + "x.h (there is no folder INCLUDE).", 1},
    {"TwoCopiesFail",
     {file("x.h", "x"), dir("INCLUDE/x.h"), file("z.lib", "z"), dir("LIB/z.lib"), file("mandelf.h", "m")},
     {dir("INCLUDE"), dir("INCLUDE/x.h"), dir("LIB"), dir("LIB/z.lib"), file("mandelf.h", "m"), file("x.h", "x"),
      file("z.lib", "z")},
     "BRELK was not completely installed: 2 files could not be moved and were left in place: x.h (a folder stands "
     "in its place in INCLUDE), z.lib (a folder stands in its place in LIB).",
     1},
    {"TargetPathTooLong",
     {file(a_long_name, "long"), file("y.h", "y")},
     {dir("INCLUDE"), file("INCLUDE/y.h", "y"), dir("LIB"), file(a_long_name, "long")},
     one_left + a_long_name + " (the path is too long).", 1, 1, 245},
    // A name that reads like a reason is shown as it is: it can forge no line.
    {"NameThatLooksLikeAReason",
     {file("x.h (the disk is full), y.h", "n"), dir("INCLUDE/x.h (the disk is full), y.h")},
     {dir("INCLUDE"), dir("INCLUDE/x.h (the disk is full), y.h"), dir("LIB"), file("x.h (the disk is full), y.h", "n")},
     one_left + "x.h (the disk is full), y.h (a folder stands in its place in INCLUDE).", 1},
    {"LineBreakInAName",
     {file("two\nlines.h", "n"), dir("INCLUDE/two\nlines.h")},
     {dir("INCLUDE"), dir("INCLUDE/two\nlines.h"), dir("LIB"), file("two\nlines.h", "n")},
     one_left + "two?lines.h (a folder stands in its place in INCLUDE).", 1, 1, 0,
     "Windows names hold no control characters"},
    // Nothing in a name that is not printable text shows as itself.
    forged("ForgedByAC1Byte", "\x85"),
    forged("ForgedByNextLine", "\xc2\x85"),
    forged("ForgedByControlSequenceIntroducer", "\xc2\x9b"),
    forged("ForgedByLineSeparator", "\xe2\x80\xa8"),
    forged("ForgedByParagraphSeparator", "\xe2\x80\xa9"),
    forged("ForgedByRightToLeftOverride", "\xe2\x80\xae"),
    forged("ForgedByLeftToRightIsolate", "\xe2\x81\xa6"),
    {"CurrentDirectoryTooLong",
     {file("x.h", "x"), file("z.lib", "z")},
     {file("x.h", "x"), file("z.lib", "z")},
     unreadable, 1, 1, 520,
     "Windows caps the current directory at 259 characters; 32-bit Wine does not start a program in a longer "
     "one at all, and 64-bit Wine starts it in C:\\windows, which it refuses (wine.windows_dir)"},
    {"OddButValidNames",
     {file("my header.h", "s"), file(".hidden.h", "d"), file(" lead.lib", "l"), file("a,b;c=d+e.h", "p"),
      file("\xc3\xa9t\xc3\xa9.h", "e")},
     {dir("INCLUDE"), file("INCLUDE/my header.h", "s"), file("INCLUDE/.hidden.h", "d"), dir("LIB"),
      file("LIB/ lead.lib", "l"), file("INCLUDE/a,b;c=d+e.h", "p"), file("INCLUDE/\xc3\xa9t\xc3\xa9.h", "e")},
     ok, 0},
    {"HostileNames",
     {file("trail.h ", "t"), file("a\\b.h", "b"), file(std::string(253, 'v') + ".h", "v")},
     {dir("INCLUDE"), dir("LIB"), file("INCLUDE/" + std::string(253, 'v') + ".h", "v"), file("trail.h ", "t"),
      file("a\\b.h", "b")},
     one_left + "a\\b.h (the name cannot be written as a Windows path).", 1, 1, 0,
     "Windows names hold no backslash, lose a trailing space, and its paths stop at 259 characters"},
    // Files a user or another program made under names an older installer
    // used for its leftovers, and a directory named like a run's private
    // one but without its owner text: none is the installer's to touch.
    {"NamesLikeLeftoversAreLeftAlone",
     {file(".notes.txt.brelk-install-999999-1", "n"), file(".cache.brelk-install-999999-2/c", "c"),
      file("INCLUDE/.readme.brelk-install-999999-3", "r"), file(".a.h.brelk-install-999999-7", "stale"),
      file("INCLUDE/a.h", "newer"), file(".brelk-install-0123456789abcdef0123456789abcdef/aside/b.h", "b")},
     {file(".notes.txt.brelk-install-999999-1", "n"), dir(".cache.brelk-install-999999-2"),
      file(".cache.brelk-install-999999-2/c", "c"), dir("INCLUDE"), file("INCLUDE/.readme.brelk-install-999999-3", "r"),
      file(".a.h.brelk-install-999999-7", "stale"), file("INCLUDE/a.h", "newer"),
      dir(".brelk-install-0123456789abcdef0123456789abcdef"),
      dir(".brelk-install-0123456789abcdef0123456789abcdef/aside"),
      file(".brelk-install-0123456789abcdef0123456789abcdef/aside/b.h", "b"), dir("LIB")},
     ok, 0},
    // Only a case-sensitive disk holds both: neither moves, in this run or a
    // later one, and both are counted.
    {"CaseTwinsStayInEveryRun",
     {file("a.h", "lower"), file("A.h", "upper"), file("b.h", "b")},
     {dir("INCLUDE"), file("INCLUDE/b.h", "b"), dir("LIB"), file("a.h", "lower"), file("A.h", "upper")},
     "BRELK was not completely installed: 2 files could not be moved and were left in place: a.h" + twin +
         ", A.h" + twin + ".",
     1, 3, 0, nullptr, nullptr, nullptr, {}, {}, 0, true},
    {"LibraryCaseTwins",
     {file("t.lib", "l"), file("T.LIB", "L"), file("u.lib", "u")},
     {dir("INCLUDE"), dir("LIB"), file("LIB/u.lib", "u"), file("t.lib", "l"), file("T.LIB", "L")},
     "BRELK was not completely installed: 2 files could not be moved and were left in place: t.lib" + twin +
         ", T.LIB" + twin + ".",
     1, 2, 0, nullptr, nullptr, nullptr, {}, {}, 0, true},
    {"CaseTwinsLeaveAnOlderHeaderAlone",
     {file("x.h", "lower"), file("X.h", "upper"), file("INCLUDE/X.H", "old")},
     {dir("INCLUDE"), file("INCLUDE/X.H", "old"), dir("LIB"), file("x.h", "lower"), file("X.h", "upper")},
     "BRELK was not completely installed: 2 files could not be moved and were left in place: x.h" + twin +
         ", X.h" + twin + ".",
     1, 2, 0, nullptr, nullptr, nullptr, {}, {}, 0, true},
    // mandelf.h belongs at the top: twins of it stay there, uncounted.
    {"CaseTwinsOfMandelf",
     {file("mandelf.h", "m"), file("MANDELF.H", "M"), file("x.h", "x")},
     {dir("INCLUDE"), file("INCLUDE/x.h", "x"), dir("LIB"), file("mandelf.h", "m"), file("MANDELF.H", "M")},
     ok, 0, 2},
    // A directory beside a file of that name in another case is a twin too.
    {"CaseTwinOfADirectory",
     {file("d.h", "file"), dir("D.H"), file("D.H/inner.h", "i")},
     {dir("INCLUDE"), dir("LIB"), file("d.h", "file"), dir("D.H"), file("D.H/inner.h", "i")},
     one_left + "d.h" + twin + ".", 1},
    {"FifoNamedLikeHeader",
     {fifo("evil.h"), file("x.h", "x")},
     {dir("INCLUDE"), file("INCLUDE/x.h", "x"), dir("LIB"), fifo("evil.h")},
     one_left + "evil.h (not a regular file).", 1, 1, 0,
     "Windows has no FIFOs; the emulator opens one like a file and blocks reading it"},    // Drive-relative names: c:x.h is C:\x.h to Win32, z:y.h is y.h in the
    // package, which sits on drive Z: under Wine. Neither may be read.
    [] {
        Case c = unreachable(
            "DriveRelativeNames", {file("c:x.h", "package c"), file("z:y.h", "package z"), file("y.h", "y")},
            {dir("INCLUDE"), file("INCLUDE/c:x.h", "package c"), file("INCLUDE/y.h", "y"),
             file("INCLUDE/z:y.h", "package z"), dir("LIB")},
            {dir("INCLUDE"), file("INCLUDE/y.h", "y"), dir("LIB"), file("c:x.h", "package c"),
             file("z:y.h", "package z")},
            {"c:x.h", "z:y.h"});
        c.decoys = {file("x.h", "outside the package")};
        return c;
    }(),
    unreachable("DeviceNames", {file("con.h", "c"), file("nul.lib", "n"), file("aux.h", "a"), file("x.h", "x")},
                {dir("INCLUDE"), file("INCLUDE/aux.h", "a"), file("INCLUDE/con.h", "c"), file("INCLUDE/x.h", "x"),
                 dir("LIB"), file("LIB/nul.lib", "n")},
                {dir("INCLUDE"), file("INCLUDE/x.h", "x"), dir("LIB"), file("aux.h", "a"), file("con.h", "c"),
                 file("nul.lib", "n")},
                {"con.h", "nul.lib", "aux.h"}),
    // A colon inside a name names a stream of another file ("note") on Windows.
    unreachable("ColonInAName", {file("note:v2.h", "stream?"), file("note", "plain"), file("a.h", "a")},
                {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/note:v2.h", "stream?"), dir("LIB"),
                 file("note", "plain")},
                {dir("INCLUDE"), file("INCLUDE/a.h", "a"), dir("LIB"), file("note", "plain"),
                 file("note:v2.h", "stream?")},
                {"note:v2.h"}),
    // Win32 drops trailing dots and spaces from a path: x.h. would open
    // x.h. Neither name ends in .h or .lib, so neither is the package's to
    // move, and the files they would reach are moved as themselves.
    {"TrailingDotsAndSpaces",
     {file("x.h.", "dot"), file("x.h", "x"), file("y.h ", "space"), file("y.h", "y"), file("z.lib. .", "dots"),
      file("z.lib", "z")},
     {dir("INCLUDE"), file("INCLUDE/x.h", "x"), file("INCLUDE/y.h", "y"), dir("LIB"), file("LIB/z.lib", "z"),
      file("x.h.", "dot"), file("y.h ", "space"), file("z.lib. .", "dots")},
     ok, 0, 2},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Install : public testing::TestWithParam<Case> {};

/* Decoys made outside the package for one test, removed again however it ends. */
class Decoys {
public:
    Decoys(const fs::path &where, const Tree &decoys) : where_(where), decoys_(decoys)
    {
        for (const Entry &e : decoys_)
            if (fs::exists(fs::symlink_status(where_ / e.path)))
                throw std::runtime_error((where_ / e.path).string() + " is in the way of a decoy");
        build(where_, decoys_);
    }
    ~Decoys()
    {
        std::error_code ec;
        for (const Entry &e : decoys_)
            fs::remove(where_ / e.path, ec);
    }
    Decoys(const Decoys &) = delete;
    Decoys &operator=(const Decoys &) = delete;

    /* Those that are not as they were made, described. */
    std::string changed() const
    {
        std::string what;
        for (const Entry &e : decoys_) {
            fs::path p = where_ / e.path;
            if (!fs::is_regular_file(fs::symlink_status(p)))
                what += p.string() + " is gone; ";
            else if (snapshot_file(p) != e.content)
                what += p.string() + " was changed; ";
        }
        return what;
    }

private:
    static std::string snapshot_file(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path where_;
    Tree decoys_;
};

TEST_P(Install, LeavesExpectedTree)
{
    const Case &c = GetParam();
    bool win32 = env("BRELK_TARGET") == "win32";
    if (win32 && c.posix_only)
        GTEST_SKIP() << c.posix_only;

    TempDir temp;
    fs::path package = c.root_length ? deep_dir(temp.path(), c.root_length) : temp.path() / "package";
    fs::path shown = package;  // what before and after describe
    if (c.package_name) {
        shown = temp.path() / "top";
        package = shown / c.package_name;
    }
    fs::create_directories(package);
    build(shown, c.before);
    Decoys decoys(outside(temp.path()), c.decoys);
    const Tree &after = win32 && c.windows_differs ? c.win_after : c.after;
    const std::string &message = win32 && c.windows_differs ? c.win_message : c.message;
    const int status = win32 && c.windows_differs ? c.win_status : c.status;

    std::vector<std::string> argv;
    if (!env("BRELK_LAUNCHER").empty())
        argv.push_back(fs::absolute(env("BRELK_LAUNCHER")));
    ASSERT_FALSE(env("BRELK_PROGRAM").empty()) << "BRELK_PROGRAM is not set";
    argv.push_back(fs::absolute(env("BRELK_PROGRAM")));

    bool failure = status != 0;
    // Wine's trace, where the Windows build's box is read, cuts a text
    // short a little before 300 characters; the box itself shows it whole.
    const size_t traced = 280;
    bool cut = win32 && message.size() > traced;
    std::string line = env("BRELK_CAPTION", "brelk-install") + ": " + message + "\n";
    for (int run = 1; run <= c.runs; ++run) {
        Outcome o = fixture::run(package, argv, win32 ? 120 : 30);
        ASSERT_FALSE(o.timed_out) << "run " << run << " hung";
        EXPECT_EQ(o.status, status) << "run " << run;
        std::string shown = failure ? o.err : o.out;
        if (cut && shown.size() > traced && line.compare(0, shown.size() - 1, shown, 0, shown.size() - 1) == 0)
            shown = line;  // a true beginning of the whole text
        if (c.any_order)
            EXPECT_EQ(names_sorted(shown), names_sorted(line)) << "run " << run;
        else
            EXPECT_EQ(shown, line) << "run " << run;
        EXPECT_EQ(failure ? o.out : o.err, "") << "run " << run;
    }
    Tree got = snapshot(shown);
    EXPECT_EQ(got, sorted(after)) << "got:\n" << describe(got) << "expected:\n" << describe(sorted(after));
    EXPECT_EQ(decoys.changed(), "") << "a file outside the package was read as one of it";
}

// Past five files, the message names five and counts the rest: the first
// five in byte order of the name, whatever order the directory lists them
// in (made here in an order of their own, and listed by each file system
// in its own).
TEST(Install, NamesFiveFilesAndCountsTheRest)
{
    bool win32 = env("BRELK_TARGET") == "win32";
    TempDir temp;
    fs::path package = temp.path() / "package";
    Tree tree;
    const char *names[] = {"g.h", "c.h", "e.h", "a.h", "f.h", "d.h", "b.h"};
    for (const char *name : names) {
        tree.push_back(file(name, name));
        tree.push_back(dir(std::string("INCLUDE/") + name));
    }
    build(package, tree);
    std::vector<std::string> argv;
    if (!env("BRELK_LAUNCHER").empty())
        argv.push_back(fs::absolute(env("BRELK_LAUNCHER")));
    ASSERT_FALSE(env("BRELK_PROGRAM").empty()) << "BRELK_PROGRAM is not set";
    argv.push_back(fs::absolute(env("BRELK_PROGRAM")));
    Outcome o = fixture::run(package, argv, win32 ? 120 : 30);
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, 1);
    const std::string folder = " (a folder stands in its place in INCLUDE)";
    std::string line = env("BRELK_CAPTION", "brelk-install") +
                       ": BRELK was not completely installed: 7 files could not be moved and were left in place: a.h" +
                       folder + ", b.h" + folder + ", c.h" + folder + ", d.h" + folder + ", e.h" + folder +
                       " and 2 more.\n";
    // Wine's trace, where the Windows build's box is read, cuts the text
    // short; the box shows it whole. What it shows must begin the line.
    const size_t traced = 200;
    if (win32 && o.err.size() > traced && o.err.find(" more.") == std::string::npos &&
        line.compare(0, o.err.size() - 1, o.err, 0, o.err.size() - 1) == 0)
        return;
    EXPECT_EQ(o.err, line);
}

// Links to other files of the package: a.h -> z.h, b.h -> a.h, all three
// headers. Which of them the run meets first is the listing's order, so
// the outcome is checked by what must hold in every order: z.h's bytes
// stay whole, and each name is placed (its bytes those it led to) or stays
// at the top and is named with a reason; success only when all are placed.
// A file of the same name outside the package is never what a link reads.
TEST(Install, LinksToOtherFilesOfThePackage)
{
    bool win32 = env("BRELK_TARGET") == "win32";
    TempDir temp;
    fs::path package = temp.path() / "package";
    build(package, {file("z.h", "zeta")});
    fs::create_symlink("z.h", package / "a.h");
    fs::create_symlink("a.h", package / "b.h");
    Decoys decoys(temp.path(), {file("z.h", "outside the package")});
    std::vector<std::string> argv;
    if (!env("BRELK_LAUNCHER").empty())
        argv.push_back(fs::absolute(env("BRELK_LAUNCHER")));
    ASSERT_FALSE(env("BRELK_PROGRAM").empty()) << "BRELK_PROGRAM is not set";
    argv.push_back(fs::absolute(env("BRELK_PROGRAM")));
    const std::string caption = env("BRELK_CAPTION", "brelk-install") + ": ";
    const char *names[] = {"a.h", "b.h", "z.h"};
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Outcome o = fixture::run(package, argv, win32 ? 120 : 30);
        ASSERT_FALSE(o.timed_out);
        const std::string &said = o.status == 0 ? o.out : o.err;
        EXPECT_EQ(o.status == 0 ? o.err : o.out, "");
        ASSERT_EQ(said.compare(0, caption.size(), caption), 0) << said;
        size_t named = 0;
        for (const char *name : names) {
            fs::path top = package / name, placed = package / "INCLUDE" / name;
            bool stays = fs::exists(fs::symlink_status(top));
            bool is_named = said.find(std::string(name) + " (") != std::string::npos;
            named += is_named;
            if (stays)
                EXPECT_TRUE(is_named) << name << " stays at the top, unnamed: " << said;
            else
                EXPECT_TRUE(fs::exists(fs::symlink_status(placed))) << name << " is nowhere";
            if (fs::exists(fs::symlink_status(placed))) {
                // Placed: what it reads is z.h's bytes, through no path outside the package.
                std::error_code ec;
                fs::path real = fs::canonical(placed, ec);
                EXPECT_FALSE(ec) << "INCLUDE/" << name << " leads to no file";
                EXPECT_EQ(real.string().compare(0, package.string().size(), package.string()), 0)
                    << "INCLUDE/" << name << " leads outside the package, to " << real;
                std::ifstream in(placed, std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "zeta") << "INCLUDE/" << name;
            }
        }
        bool whole = false;
        for (auto it = fs::recursive_directory_iterator(package); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file() && !it->is_symlink()) {
                std::ifstream in(it->path(), std::ios::binary);
                whole = whole || std::string(std::istreambuf_iterator<char>(in), {}) == "zeta";
            }
        EXPECT_TRUE(whole) << "z.h's bytes are lost";
        if (named == 0) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(said, caption + ok + "\n");
        } else {
            EXPECT_EQ(o.status, 1);
            std::string head = "BRELK was not completely installed: " + std::to_string(named) +
                               (named == 1 ? " file could not be moved and was left in place: "
                                           : " files could not be moved and were left in place: ");
            EXPECT_EQ(said.compare(caption.size(), head.size(), head), 0) << said;
        }
        for (auto it = fs::recursive_directory_iterator(package); it != fs::recursive_directory_iterator(); ++it) {
            std::string rel = it->path().string().substr(package.string().size() + 1);
            bool known = rel == "INCLUDE" || rel == "LIB";
            for (const char *name : names)
                known = known || rel == name || rel == std::string("INCLUDE/") + name;
            EXPECT_TRUE(known) << rel << " was made";
        }
    }
    EXPECT_EQ(decoys.changed(), "") << "a file outside the package was read as one of it";
}

// Started under a name that holds a line break, the program still says
// everything on one line.
TEST(Install, ProgramNameCannotForgeALine)
{
    if (env("BRELK_TARGET") == "win32" || !env("BRELK_LAUNCHER").empty())
        GTEST_SKIP() << "Windows names hold no control characters";
    ASSERT_FALSE(env("BRELK_PROGRAM").empty()) << "BRELK_PROGRAM is not set";
    TempDir temp;
    fs::path package = temp.path() / "package";
    build(package, {file("x.h", "x")});
    const std::pair<const char *, const char *> names[] = {{"brelk\ninstall", "brelk?install"},
                                                           {"brelk\xe2\x80\xa8install", "brelk?install"}};
    for (const auto &[name, caption] : names) {
        fs::path program = temp.path() / name;
        fs::copy_file(fs::absolute(env("BRELK_PROGRAM")), program, fs::copy_options::overwrite_existing);
        Outcome o = fixture::run(package, {program.string()}, 30);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, std::string(caption) + ": " + ok + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, Install, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
