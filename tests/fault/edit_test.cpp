// A header edited while the run moves it, at the two moments that matter,
// made exact by the test seam: the linker sends the run's deletions and
// search steps here (--wrap), which edit x.h just before its deletion is
// asked for, or just after it was accepted and before it is carried out.
// The edit is an in-place append or an editor's save (a new file renamed
// over the name). Whatever the moment, the new bytes survive.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <string>

#include "doubles/box_double.h"
#include "e2e/fixture.h"
#include "installer/install.h"

using namespace fixture;

namespace {

enum class Moment { BeforeDeletion, AfterDeletionAccepted };

std::function<void()> edit;  // the edit to make, once
Moment moment;
bool x_deleted;

void run_edit()
{
    if (edit) {
        auto e = std::move(edit);
        edit = nullptr;
        e();
    }
}

void append(const char *name)
{
    std::ofstream(name, std::ios::app | std::ios::binary) << "+new";
}

void save(const char *name)
{
    std::string temp = std::string(name) + ".saving";
    std::ofstream(temp, std::ios::binary) << "saved anew";
    ASSERT_EQ(rename(temp.c_str(), name), 0);
}

}  // namespace

extern "C" {
BOOL __real_DeleteFileA(LPCSTR);
BOOL __real_FindNextFileA(HANDLE, WIN32_FIND_DATAA *);

BOOL __wrap_DeleteFileA(LPCSTR path)
{
    bool x = strcmp(path, "x.h") == 0;
    if (x && moment == Moment::BeforeDeletion)
        run_edit();
    BOOL ok = __real_DeleteFileA(path);
    x_deleted |= x && ok;
    return ok;
}

BOOL __wrap_FindNextFileA(HANDLE search, WIN32_FIND_DATAA *found)
{
    if (x_deleted && moment == Moment::AfterDeletionAccepted)
        run_edit();
    return __real_FindNextFileA(search, found);
}
}

namespace {

struct Case {
    const char *name;
    Moment when;
    bool second_name;  // x.h has a second name, so it is really copied
    void (*change)(const char *);
    std::string at_top;      // x.h at the top afterwards, "" for none
    std::string installed;   // INCLUDE/x.h afterwards
    const char *message;
    std::string second = "old+new";  // x.second afterwards, where x.h has a second name
};

const char changed[] = "BRELK was not completely installed: 1 file could not be moved and was left in place: "
                       "x.h (copied to INCLUDE but not removed: the file changed during the install).";
const char ok[] = "BRELK successfully installed!";

const Case cases[] = {
    // Asked to delete a changed file: refused, counted, both versions kept.
    {"SaveBeforeDeletion", Moment::BeforeDeletion, false, save, "saved anew", "old", changed},
    {"AppendBeforeDeletionOfACopy", Moment::BeforeDeletion, true, append, "old+new", "old", changed},
    // A file with one name was moved by renaming: an append at its old name
    // makes a new file there, which is not deleted but counted.
    {"AppendBeforeDeletionOfAMovedFile", Moment::BeforeDeletion, false, append, "+new", "old", changed},
    // Changed after the deletion of a copy was accepted: the search offers
    // the file again, and the new version is installed over the old copy.
    {"SaveAfterDeletionAccepted", Moment::AfterDeletionAccepted, true, save, "", "saved anew", ok, "old"},
    {"AppendAfterDeletionOfACopyAccepted", Moment::AfterDeletionAccepted, true, append, "", "old+new", ok},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Edit : public testing::TestWithParam<Case> {};

TEST_P(Edit, NewBytesSurviveAndTheOutcomeIsTrue)
{
    const Case &c = GetParam();
    TempDir temp;
    Tree package = {file("a.h", "a"), file("x.h", "old"), file("z.h", "z"), file("mandelf.h", "m")};
    build(temp.path(), package);
    if (c.second_name)
        fs::create_hard_link(temp.path() / "x.h", temp.path() / "x.second");

    fs::path back = fs::current_path();
    fs::current_path(temp.path());
    moment = c.when;
    x_deleted = false;
    edit = [&] { c.change("x.h"); };
    box_double::reset();
    int status = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    fs::current_path(back);
    EXPECT_FALSE(edit) << "the edit was never made";

    Tree got = snapshot(temp.path());
    Tree want = {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/x.h", c.installed), file("INCLUDE/z.h", "z"),
                 dir("LIB"), file("mandelf.h", "m")};
    if (!c.at_top.empty())
        want.push_back(file("x.h", c.at_top));
    if (c.second_name)
        want.push_back(file("x.second", c.at_top.empty() ? c.second : c.at_top));
    EXPECT_EQ(got, sorted(want)) << describe(got);
    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(box_double::boxes()[0].text, c.message);
    EXPECT_EQ(status, c.message == ok ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, Edit, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
