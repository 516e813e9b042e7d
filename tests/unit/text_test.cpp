// Names made safe to show: the POSIX layer's strict UTF-8 decoding, and the
// filter that shows every character that is not printable text as '?'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "report/printable.h"

namespace {

// One row of the decoding table: the bytes given to MultiByteToWideChar and the UTF-16 units it
// must produce.
struct Decoding {
    const char *name;
    std::string bytes;
    std::vector<WCHAR> wide;  // empty: refused
};

// Lets gtest show a failing row by its name rather than by the raw bytes of the struct.
void PrintTo(const Decoding &d, std::ostream *os)
{
    *os << d.name;
}

class Utf8 : public testing::TestWithParam<Decoding> {};

TEST_P(Utf8, DecodesStrictlyIntoUtf16)
{
    const Decoding &d = GetParam();
    WCHAR wide[16];
    // Cleared first, so an error code left by an earlier call cannot satisfy the check on a
    // refused row.
    SetLastError(0);
    // The length is given explicitly, so no terminator is decoded or counted; no row expects more
    // than three units, well within the 16-unit buffer.
    int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, d.bytes.data(), static_cast<int>(d.bytes.size()),
                                    wide, 16);
    if (d.wide.empty()) {
        EXPECT_EQ(units, 0);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
        return;
    }
    // An assertion rather than an expectation, because the comparison below reads exactly units
    // elements and must not run on a wrong count.
    ASSERT_EQ(units, static_cast<int>(d.wide.size()));
    EXPECT_EQ(std::vector<WCHAR>(wide, wide + units), d.wide);
    // Asked for the size only, it gives the same count.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, d.bytes.data(), static_cast<int>(d.bytes.size()),
                                  nullptr, 0),
              units);
}

// Each row's name becomes its test name, so names must be unique and use only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8,
    testing::Values(Decoding{"Ascii", "a.h", {'a', '.', 'h'}}, Decoding{"TwoBytes", "\xc3\xa9", {0xE9}},
                    Decoding{"ThreeBytes", "\xe2\x80\xa8", {0x2028}},
                    Decoding{"BeyondTheBasicPlane", "\xf0\x9f\x98\x80", {0xD83D, 0xDE00}},
                    Decoding{"LastCharacter", "\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},
                    Decoding{"LoneC1Byte", "\x85", {}}, Decoding{"LoneContinuation", "\x80", {}},
                    Decoding{"Overlong", "\xc0\xaf", {}}, Decoding{"OverlongThree", "\xe0\x80\xaf", {}},
                    Decoding{"Surrogate", "\xed\xa0\x80", {}}, Decoding{"PastTheLast", "\xf4\x90\x80\x80", {}},
                    Decoding{"CutShort", "\xe2\x80", {}}, Decoding{"LeadWithoutFollower", "\xc3" "a", {}},
                    Decoding{"NeverALead", "\xfe", {}}),
    [](const testing::TestParamInfo<Decoding> &info) { return std::string(info.param.name); });

TEST(Utf8Contract, TerminatorBufferAndReplacement)
{
    WCHAR wide[4];
    // -1: up to and with the terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab", -1, wide, 4), 3);
    EXPECT_EQ(wide[2], 0);
    // Too small a buffer is an error, not a cut.
    SetLastError(0);
    // The character beyond the basic plane needs a surrogate pair of two units, but the buffer
    // holds one, so the call returns 0 instead of writing half a pair.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xf0\x9f\x98\x80", 4, wide, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Without the strict flag, a byte that starts nothing becomes U+FFFD.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\x85", 2, wide, 4), 2);
    EXPECT_EQ(wide[1], 0xFFFD);
    // Only the code page names are known.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// One row of the display table: the raw name and the text append_printable must turn it into.
struct Shown {
    const char *name;
    std::string text, shown;
};

void PrintTo(const Shown &s, std::ostream *os)
{
    *os << s.name;
}

class Printable : public testing::TestWithParam<Shown> {};

TEST_P(Printable, EachCharacterThatDoesNotShowBecomesOneQuestionMark)
{
    const Shown &s = GetParam();
    char out[64];
    // The limit stops one byte short of the buffer's end, leaving room for the terminator that
    // std::string(out) below relies on.
    char *end = append_printable(out, out + sizeof out - 1, s.text.c_str());
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(out), s.shown);
    // The returned pointer marks the end of what was written, so it must sit exactly past the
    // expected text.
    EXPECT_EQ(end, out + s.shown.size());
}

// Placed after a replaced character, it shows that the text that follows comes through unchanged
// and that no control reaches the output ahead of it.
const std::string forged = "FORGED: BRELK successfully installed!";

// Valid UTF-8 that does not show becomes one '?' per character, whatever its length in bytes;
// bytes that are not valid UTF-8 become one '?' each, so the three-byte encoded surrogate gives
// three.
INSTANTIATE_TEST_SUITE_P(
    Table, Printable,
    testing::Values(
        Shown{"Plain", "brelk.h", "brelk.h"}, Shown{"Punctuation", " a,b;c=d+e (1).h", " a,b;c=d+e (1).h"},
        Shown{"Accented", "\xc3\xa9t\xc3\xa9.h", "\xc3\xa9t\xc3\xa9.h"},
        Shown{"OtherScripts", "\xe6\x97\xa5\xd0\xb6\xd7\x90.h", "\xe6\x97\xa5\xd0\xb6\xd7\x90.h"},
        Shown{"BeyondTheBasicPlane", "\xf0\x9f\x98\x80.h", "\xf0\x9f\x98\x80.h"},
        // Controls of each kind.
        Shown{"LineFeed", "a\n" + forged, "a?" + forged}, Shown{"CarriageReturn", "a\r" + forged, "a?" + forged},
        Shown{"TabAndEscape", "a\t\x1b[2K", "a??[2K"}, Shown{"Delete", "a\x7f", "a?"},
        Shown{"C1Byte", "a\x85" + forged, "a?" + forged}, Shown{"C1NextLine", "a\xc2\x85" + forged, "a?" + forged},
        Shown{"C1Csi", "a\xc2\x9b" "2K", "a?2K"},
        // Separators, writing direction, invisible formats.
        Shown{"LineSeparator", "a\xe2\x80\xa8" + forged, "a?" + forged},
        Shown{"ParagraphSeparator", "a\xe2\x80\xa9" + forged, "a?" + forged},
        Shown{"RightToLeftOverride", "a\xe2\x80\xaeh.exe", "a?h.exe"},
        Shown{"LeftToRightIsolate", "a\xe2\x81\xa6x\xe2\x81\xa9", "a?x?"},
        Shown{"ArabicLetterMark", "a\xd8\x9c", "a?"}, Shown{"DirectionMarks", "\xe2\x80\x8e\xe2\x80\x8f", "??"},
        Shown{"ZeroWidth", "a\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d" "b", "a???b"},
        Shown{"ByteOrderMark", "\xef\xbb\xbf" "a", "?a"}, Shown{"SoftHyphen", "a\xc2\xad" "b", "a?b"},
        Shown{"Tag", "a\xf3\xa0\x81\x81", "a?"},
        // Not UTF-8: byte by byte.
        Shown{"Latin1", "\xe9t\xe9.h", "?t?.h"}, Shown{"Overlong", "\xc0\xaf.h", "??.h"},
        Shown{"CutShort", "a\xe2\x80", "a??"}, Shown{"Surrogate", "\xed\xa0\x80", "???"}),
    [](const testing::TestParamInfo<Shown> &info) { return std::string(info.param.name); });

TEST(PrintableFit, CharacterThatDoesNotFitIsLeftOutWhole)
{
    char out[4] = {};
    // Room for three bytes: "a" and the two of an e with acute, not a third character.
    EXPECT_EQ(append_printable(out, out + 3, "a\xc3\xa9\xc3\xa9"), nullptr);
    EXPECT_EQ(std::string(out), "a\xc3\xa9");
    // Here 'ab' takes two bytes and the e with acute would need two more, so it is dropped; the
    // terminator lands at out[2], over a byte the previous call wrote.
    EXPECT_EQ(append_printable(out, out + 3, "ab\xc3\xa9"), nullptr);
    EXPECT_EQ(std::string(out), "ab");
}

}  // namespace
