/*
** The private-directory names, an on-disk format both programs share: a
** name made by one program's build of platform/private_names.h (char on
** POSIX, a 16-bit WCHAR on Windows) is recognised by the other's, its owner
** text is the same bytes, and near misses are recognised by neither.
*/
#include "platform/private_names.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

using wide = std::u16string;  // the Windows program's 16-bit characters

wide widen(const std::string &s)
{
    return wide(s.begin(), s.end());
}

std::string narrow(const wide &s)
{
    std::string out;
    for (char16_t c : s)
        out += static_cast<char>(c);
    return out;
}

template <typename C>
std::basic_string<C> made(const unsigned char (&random)[PRIVATE_TOKEN_BYTES])
{
    C name[PRIVATE_CHARS + 1];
    private_dir_name(name, random);
    return name;
}

template <typename C>
std::string owner_of(const std::basic_string<C> &name)
{
    char text[OWNER_TEXT_SIZE];
    size_t n = owner_text(name.c_str(), text);
    EXPECT_EQ(n, strlen(text));
    return std::string(text, n);
}

const unsigned char counting[PRIVATE_TOKEN_BYTES] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                     0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const unsigned char zeros[PRIVATE_TOKEN_BYTES] = {};
const unsigned char ones[PRIVATE_TOKEN_BYTES] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace

// What earlier runs of either program left on disk must stay recognised: the format is pinned here.
TEST(PrivateNames, FormatIsFixed)
{
    const std::string name = ".brelk-install-0123456789abcdeffedcba9876543210";
    EXPECT_EQ(made<char>(counting), name);
    EXPECT_EQ(made<char16_t>(counting), widen(name));
    EXPECT_EQ(owner_of(name), "brelk-install private directory " + name + "\n");
    EXPECT_STREQ(owner_file<char>.text, "owner");
}

TEST(PrivateNames, EachProgramRecognisesTheOthers)
{
    for (const auto *random : {&counting, &zeros, &ones}) {
        std::string posix = made<char>(*random);
        wide windows = made<char16_t>(*random);
        SCOPED_TRACE(posix);
        EXPECT_TRUE(private_shape(posix.c_str()));
        EXPECT_TRUE(private_shape(windows.c_str()));
        EXPECT_TRUE(private_shape(widen(posix).c_str()));   // POSIX's leftover read by Windows
        EXPECT_TRUE(private_shape(narrow(windows).c_str()));  // and the other way round
        EXPECT_EQ(owner_of(posix), owner_of(windows));  // the owner file holds the same bytes
    }
}

TEST(PrivateNames, NearMissesAreNoPrivateDirectory)
{
    const std::string good = ".brelk-install-0123456789abcdef0123456789abcdef";
    const char *misses[] = {
        "",
        ".brelk-install-",
        ".brelk-install-0123456789ABCDEF0123456789abcdef",   // capital hex: not a name a run makes
        ".brelk-install-0123456789abcdef0123456789abcde",    // 31 digits
        ".brelk-install-0123456789abcdef0123456789abcdef0",  // 33 digits
        ".brelk-install-0123456789abcdeg0123456789abcdef",   // not hex
        ".brelk-install-0123456789abcdef0123456789abcdef.tmp",
        "brelk-install-0123456789abcdef0123456789abcdef0",  // no dot, same length
        ".Brelk-install-0123456789abcdef0123456789abcdef",
        ".brelk_install-0123456789abcdef0123456789abcdef",
        ".brelk-install 0123456789abcdef0123456789abcdef",
    };
    ASSERT_TRUE(private_shape(good.c_str()));
    for (const char *miss : misses) {
        SCOPED_TRACE(miss);
        EXPECT_FALSE(private_shape(miss));
        EXPECT_FALSE(private_shape(widen(miss).c_str()));
    }
    // Characters beyond one byte whose low byte spells the prefix or a digit: read as characters, not bytes.
    for (size_t at : {size_t(0), size_t(5), size_t(PRIVATE_PREFIX_CHARS), size_t(PRIVATE_CHARS - 1)}) {
        wide w = widen(good);
        w[at] = static_cast<char16_t>(w[at] + 0x100);
        SCOPED_TRACE(at);
        EXPECT_FALSE(private_shape(w.c_str()));
    }
}

TEST(PrivateNames, TemporaryCopies)
{
    const struct {
        const char *name;
        bool temp;
    } cases[] = {
        {"1.tmp", true},   {"1234567890.tmp", true}, {".tmp", false},  {"1.TMP", false}, {"1.tmpx", false},
        {"a1.tmp", false}, {"1a.tmp", false},        {"1.tm", false},  {"1", false},     {"", false},
        {"1.tmp.tmp", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(temp_shape(c.name), c.temp);
        EXPECT_EQ(temp_shape(widen(c.name).c_str()), c.temp);
    }
    wide w = u"1.tmp";
    w[0] = u'1' + 0x100;
    EXPECT_FALSE(temp_shape(w.c_str()));
}
