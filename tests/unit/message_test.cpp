// The closing message put together from what a run counted: the count,
// the first five files by name with the reason each stayed, and the rest
// counted; as the box double records it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doubles/box_double.h"
#include "installer/message.h"

namespace {

// One file left in place, as passed to count_left, or to count_left_back when back is set. It
// carries the error, the attributes of what stands at the target, whether the copy succeeded and
// only the removal failed (deleting), and the subdirectory with its leading backslash. The
// defaults give a plain failure into INCLUDE.
struct Left {
    std::string name;
    DWORD error;
    DWORD target_attributes = 0;
    bool deleting = false;
    const char *subdir = "\\INCLUDE";
    bool back = false;  // on its way back up
};

// The name also names the generated test. The status is what close_run must return: 0 with nothing
// left, 1 otherwise.
struct Composition {
    const char *name;
    std::vector<Left> left;
    std::string text;
    int status;
};

void PrintTo(const Composition &c, std::ostream *os)
{
    *os << c.name;
}

// The prefixes carry the singular and plural wording. The forged text shows that a name cannot
// start a line that reads as the success message.
const std::string ok = "BRELK successfully installed!";
const std::string one = "BRELK was not completely installed: 1 file could not be moved and was left in place: ";
const std::string two = "BRELK was not completely installed: 2 files could not be moved and were left in place: ";
const std::string forged = "FORGED: BRELK successfully installed!";

class Message : public testing::TestWithParam<Composition> {};

TEST_P(Message, TellsWhatWasLeftAndWhy)
{
    const Composition &c = GetParam();
    // Both the box double and the tally are cleared, so no row inherits boxes or counts from an
    // earlier one.
    box_double::reset();
    tally_reset();
    for (const Left &l : c.left)
        EXPECT_EQ((l.back ? count_left_back : count_left)(l.name.c_str(), l.error, l.target_attributes, l.deleting,
                                                          l.subdir),
                  1u);
    // Exactly one box is shown. A nonzero status adds MB_ICONERROR to its style.
    EXPECT_EQ(close_run(false), c.status);
    auto boxes = box_double::boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].style, c.status ? MB_OK | MB_ICONERROR : MB_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Message,
    testing::Values(
        Composition{"NothingLeft", {}, ok, 0},
        Composition{"FolderInTheWay",
                    {{"x.h", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_DIRECTORY}},
                    one + "x.h (a folder stands in its place in INCLUDE).", 1},
        Composition{"ReadOnlyInTheWayInLib",
                    {{"z.lib", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY, false, "\\LIB"}},
                    one + "z.lib (a read-only file stands in its place in LIB).", 1},
        Composition{"CopiedButNotRemoved",
                    {{"x.h", ERROR_ACCESS_DENIED, 0, true}, {"y.h", ERROR_DISK_FULL}},
                    two + "x.h (copied to INCLUDE but not removed: access denied), y.h (the disk is full).", 1},
        // mandelf.h on its way back up.
        Composition{"FolderInTheWayAtTheTop",
                    {{"mandelf.h", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_DIRECTORY, false, "\\INCLUDE", true}},
                    one + "mandelf.h (a folder stands in its place at the top level).", 1},
        Composition{"CopiedUpButNotRemoved",
                    {{"mandelf.h", ERROR_FILE_INVALID, 0, true, "\\INCLUDE", true}},
                    one + "mandelf.h (copied to the top level but not removed from INCLUDE: the file changed during "
                          "the install).",
                    1},
        Composition{"CaseTwin",
                    {{"a.h", ERROR_DUP_NAME}},
                    one + "a.h (another file's name differs from it only in letter case).", 1},
        Composition{"DanglingLink", {{"gone.h", ERROR_CANT_RESOLVE_FILENAME}}, one + "gone.h (a link that leads to no file).",
                    1},
        Composition{"LinksOfAnotherUser",
                    {{"s.h", ERROR_SYMLINK_CLASS_DISABLED}, {"c.lib", ERROR_SYMLINK_NOT_SUPPORTED, 0, false, "\\LIB"}},
                    two + "c.lib (LIB is a link of another user's), s.h (a link of another user's).", 1},
        Composition{"LinkKeptWhereItIs",
                    {{"a.h", ERROR_TOO_MANY_LINKS, 0, true}},
                    one + "a.h (copied to INCLUDE but not removed: a symbolic link joins it to another file).", 1},
        Composition{"ChangedInUseNoFolder",
                    {{"a.h", ERROR_FILE_INVALID}, {"b.h", ERROR_SHARING_VIOLATION}, {"c.lib", ERROR_PATH_NOT_FOUND, 0,
                                                                                     false, "\\LIB"}},
                    "BRELK was not completely installed: 3 files could not be moved and were left in place: a.h (the "
                    "file changed during the install), b.h (the file is in use), c.lib (there is no folder LIB).",
                    1},
        Composition{"OtherErrorsByNumber",
                    {{"a.h", 0}, {"b.h", 4294967295u}},
                    two + "a.h (error 0), b.h (error 4294967295).", 1},
#ifdef ERROR_POSIX_ERRNO_BASE
        Composition{"SystemErrorByItsOwnNumber", {{"a.h", ERROR_POSIX_ERRNO_BASE + 95}}, one + "a.h (error 95).", 1},
#endif
        Composition{"FiveNamedTheRestCounted",
                    {{"a.h", ERROR_DISK_FULL}, {"b.h", ERROR_DISK_FULL}, {"c.h", ERROR_DISK_FULL},
                     {"d.h", ERROR_DISK_FULL}, {"e.h", ERROR_DISK_FULL}, {"f.h", ERROR_DISK_FULL},
                     {"g.h", ERROR_DISK_FULL}},
                    "BRELK was not completely installed: 7 files could not be moved and were left in place: a.h (the "
                    "disk is full), b.h (the disk is full), c.h (the disk is full), d.h (the disk is full), e.h (the "
                    "disk is full) and 2 more.",
                    1},
        // No name can forge a line.
        Composition{"ForgingNames",
                    {{"a\n" + forged + "\n.h", ERROR_DISK_FULL}, {"b\xe2\x80\xa8" + forged + "\xe2\x80\xa9.h", ERROR_DISK_FULL}},
                    two + "a?" + forged + "?.h (the disk is full), b?" + forged + "?.h (the disk is full).", 1}),
    [](const testing::TestParamInfo<Composition> &info) { return std::string(info.param.name); });

// Trace: a.h is counted, then the mark is taken, then b.h is counted. The rewind drops b.h, and
// count_unseen adds one count without a name. That leaves two files, with a.h named and "1 more".
TEST(MessageTally, RewoundCountsAndUnseenFiles)
{
    box_double::reset();
    tally_reset();
    count_left("a.h", ERROR_DISK_FULL, 0, false, "\\INCLUDE");
    tally_mark mark = tally_now();
    count_left("b.h", ERROR_DISK_FULL, 0, false, "\\INCLUDE");
    tally_rewind(mark);  // a search run afresh counts b.h again, or not
    count_unseen();
    EXPECT_EQ(close_run(false), 1);
    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(box_double::boxes()[0].text, two + "a.h (the disk is full) and 1 more.");

    // A package directory that could not be entered again outweighs the count.
    box_double::reset();
    // The tally still holds its two counts here, yet the message speaks only of the package
    // directory, and the status stays 1.
    EXPECT_EQ(close_run(true), 1);
    EXPECT_EQ(box_double::boxes()[0].text,
              "BRELK was not completely installed: the package directory could not be entered again.");
}

// Past five, the message names the first five in byte order of the name,
// whatever order the directory listed the files in; the count stays.
TEST(MessageTally, NamesTheSameFiveInEveryListingOrder)
{
    // In byte order 'B' (0x42) precedes 'a' (0x61), and a name starting with byte 0xC3 sorts after
    // "z.h". So every listing names B.h, a.h, b.h, c.lib and d.h, and counts the other two.
    const std::vector<std::string> orders[] = {
        {"a.h", "B.h", "b.h", "c.lib", "d.h", "\xc3\xa9.h", "z.h"},
        {"z.h", "\xc3\xa9.h", "d.h", "c.lib", "b.h", "B.h", "a.h"},
        {"d.h", "z.h", "b.h", "\xc3\xa9.h", "a.h", "c.lib", "B.h"},
        {"c.lib", "\xc3\xa9.h", "B.h", "z.h", "d.h", "a.h", "b.h"},
    };
    for (const auto &order : orders) {
        box_double::reset();
        tally_reset();
        for (const std::string &name : order)
            count_left(name.c_str(), name == "c.lib" ? ERROR_DISK_FULL : ERROR_DUP_NAME, 0, false,
                  name == "c.lib" ? "\\LIB" : "\\INCLUDE");
        EXPECT_EQ(close_run(false), 1);
        ASSERT_EQ(box_double::boxes().size(), 1u);
        const std::string twin = " (another file's name differs from it only in letter case)";
        EXPECT_EQ(box_double::boxes()[0].text,
                  "BRELK was not completely installed: 7 files could not be moved and were left in place: B.h" + twin +
                      ", a.h" + twin + ", b.h" + twin + ", c.lib (the disk is full), d.h" + twin + " and 2 more.")
            << order[0];
    }
}

// A rewind takes back what was counted since the mark, and brings back a
// file that one counted since had pushed out of the five.
TEST(MessageTally, RewindBringsBackAFilePushedOut)
{
    box_double::reset();
    tally_reset();
    for (const char *name : {"b.h", "c.h", "d.h", "e.h", "f.h"})
        count_left(name, ERROR_DISK_FULL, 0, false, "\\INCLUDE");
    // Five names fill the list. a.h sorts first, so counting it pushes f.h out. The rewind must
    // restore f.h and bring the count back to 5, so the message ends with no "more".
    tally_mark mark = tally_now();
    count_left("a.h", ERROR_DISK_FULL, 0, false, "\\INCLUDE");  // f.h drops out of the five
    tally_rewind(mark);
    EXPECT_EQ(close_run(false), 1);
    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(box_double::boxes()[0].text,
              "BRELK was not completely installed: 5 files could not be moved and were left in place: b.h (the disk "
              "is full), c.h (the disk is full), d.h (the disk is full), e.h (the disk is full), f.h (the disk is "
              "full).");
}

TEST(MessageTally, FiveLongestNamesWithLongReasonsFitWhole)
{
    box_double::reset();
    tally_reset();
    // Six names of MAX_PATH - 1 characters each get the longest reason, a read-only target
    // combined with a failed removal. All five named entries must appear whole, and the sixth is
    // only counted.
    std::string name(MAX_PATH - 1, 'n');
    for (int i = 0; i < 6; ++i)
        count_left(name.c_str(), ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY, true, "\\INCLUDE");
    EXPECT_EQ(close_run(false), 1);
    std::string text = box_double::boxes()[0].text;
    const std::string reason = " (copied to INCLUDE but not removed: a read-only file stands in its place in INCLUDE)";
    EXPECT_EQ(text.substr(text.size() - 12), " and 1 more.");
    size_t named = 0;
    // Only the full name followed by the full reason is counted, so an entry cut short anywhere
    // does not reach five.
    for (size_t at = text.find(name + reason); at != std::string::npos; at = text.find(name + reason, at + 1))
        ++named;
    EXPECT_EQ(named, 5u);
}

}  // namespace
