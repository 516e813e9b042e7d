// A header edited while the run moves it, at the two moments that matter,
// made exact by the test seam: the linker sends the run's deletions and
// search steps here (--wrap), which edit x.h just before its deletion is
// asked for, or once the search that deleted it has ended.
// The edit is an in-place append or an editor's save (a new file renamed
// over the name). Whatever the moment, the new bytes survive.
//
// Then runs that die right after setting a source aside for its deletion
// (the seam also takes the run's renames), in a process of their own: as
// itself, as the first process of a PID namespace (as in a container), or
// claiming a live process's ID. A later run must neither put back a stale
// aside over a newer file nor take a newer version for an old one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "doubles/box_double.h"
#include "e2e/fixture.h"
#include "installer/install.h"

using namespace fixture;

namespace {

enum class Moment { BeforeDeletion, AfterDeletion, None };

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

int held = -1;  // a program's descriptor of x.h, held open for appending

void hold(const char *name)
{
    held = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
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

const char *edit_before_deleting;  // another name whose deletion the edit comes just before

BOOL __wrap_DeleteFileA(LPCSTR path)
{
    if (edit_before_deleting && strcmp(path, edit_before_deleting) == 0)
        run_edit();
    bool x = strcmp(path, "x.h") == 0;
    if (x && moment == Moment::BeforeDeletion)
        run_edit();
    BOOL ok = __real_DeleteFileA(path);
    x_deleted |= x && ok;
    return ok;
}

BOOL __wrap_FindNextFileA(HANDLE search, WIN32_FIND_DATAA *found)
{
    BOOL more = __real_FindNextFileA(search, found);
    // At the end of the search that deleted x.h: the run has passed the name.
    if (!more && x_deleted && moment == Moment::AfterDeletion)
        run_edit();
    return more;
}

// Armed only in a process that is to die: once it has renamed x.h away.
bool die_after_aside;
bool save_before_aside;  // a new x.h is saved in the instant before
bool claim_parents_pid;  // the run's process ID is a live process's

int __real_renameat2(int, const char *, int, const char *, unsigned);
pid_t __real_getpid(void);

bool take_name_after_aside;  // and yet another x.h takes the name right after
bool refuse_placement;       // x.h's placement by renaming fails as from another volume, once

void starve_watch();         // the kernel's watch, made to fail as a case asks (below), once
void starve_watch_always();  // the same, again
bool twins_for_all;   // each header renamed into INCLUDE gets its twin made just before

bool include_on_another_volume;  // renames from INCLUDE up to the package directory fail
bool twin_before_placement;      // X.h is made beside x.h in the instant before x.h is renamed into INCLUDE

/* Whether dir (a descriptor, or AT_FDCWD) is the directory at path. */
bool is_dir(int dir, const char *path)
{
    struct stat a, b;
    return (dir == AT_FDCWD ? stat(".", &a) : fstat(dir, &a)) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

int __wrap_renameat2(int olddir, const char *oldpath, int newdir, const char *newpath, unsigned flags)
{
    if (refuse_placement && olddir == AT_FDCWD && strcmp(oldpath, "x.h") == 0) {
        refuse_placement = false;
        errno = EXDEV;
        return -1;
    }
    if (include_on_another_volume && strchr(oldpath, '/') == nullptr && strchr(newpath, '/') == nullptr &&
        is_dir(olddir, "INCLUDE") && is_dir(newdir, ".")) {
        errno = EXDEV;
        return -1;
    }
    // Every header reached gets its twin in the instant before its move, the watch starved each time.
    if (twins_for_all && oldpath[0] == 'h' && strcmp(oldpath, newpath) == 0 && is_dir(newdir, "INCLUDE")) {
        std::ofstream(std::string("H") + (oldpath + 1), std::ios::binary) << "twin";
        starve_watch_always();
    }
    if (twin_before_placement && strcmp(oldpath, "x.h") == 0 && strcmp(newpath, "x.h") == 0 &&
        is_dir(newdir, "INCLUDE")) {
        twin_before_placement = false;
        std::ofstream("X.h", std::ios::binary) << "twin";
        starve_watch();
    }
    bool aside = (die_after_aside || take_name_after_aside) && olddir == AT_FDCWD && strcmp(oldpath, "x.h") == 0;
    if (aside && save_before_aside)
        save("x.h");
    int result = __real_renameat2(olddir, oldpath, newdir, newpath, flags);
    if (aside && result == 0 && die_after_aside)
        _exit(0);
    if (aside && result == 0 && take_name_after_aside) {
        take_name_after_aside = save_before_aside = false;
        std::ofstream("x.h", std::ios::binary) << "newest";
    }
    return result;
}

pid_t __wrap_getpid(void)
{
    return claim_parents_pid ? getppid() : __real_getpid();
}

// The kernel's change watch as the run meets it, through the seam: working,
// or unable to tell (no instance, no watch, events lost, the watch gone).
enum class Watch { Working, NoInstance, NoWatch, Overflowed, Dropped };
Watch watch_state = Watch::Working;
bool starve_now;  // made to overflow or dropped at the twin's making, once
int notify_fd = -1;
std::vector<int> watches;

int __real_inotify_init1(int);
int __real_inotify_add_watch(int, const char *, uint32_t);
ssize_t __real_read(int, void *, size_t);

int __wrap_inotify_init1(int flags)
{
    if (watch_state == Watch::NoInstance) {
        errno = EMFILE;  // the user's instances are all taken
        return -1;
    }
    return notify_fd = __real_inotify_init1(flags);
}

int __wrap_inotify_add_watch(int fd, const char *path, uint32_t mask)
{
    if (watch_state == Watch::NoWatch) {
        errno = ENOSPC;  // the user's watches are all taken
        return -1;
    }
    int wd = __real_inotify_add_watch(fd, path, mask);
    if (wd >= 0)
        watches.push_back(wd);
    return wd;
}

// Overflowed: the events queued are lost, and the kernel says so in one.
bool overflow_pending;
ssize_t __wrap_read(int fd, void *buffer, size_t size)
{
    if (fd != notify_fd || !overflow_pending)
        return __real_read(fd, buffer, size);
    overflow_pending = false;
    char drain[4096];
    while (__real_read(fd, drain, sizeof drain) > 0) {
    }
    inotify_event overflow = {};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    memcpy(buffer, &overflow, sizeof overflow);
    return sizeof overflow;
}

void starve_watch_always()
{
    starve_now = true;
    starve_watch();
}

/* At the twin's making: the watch made to fail as asked. */
void starve_watch()
{
    if (!starve_now)
        return;
    starve_now = false;
    if (watch_state == Watch::Overflowed)
        overflow_pending = true;
    if (watch_state == Watch::Dropped)
        for (int wd : watches)
            inotify_rm_watch(notify_fd, wd);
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
    bool other_volume = false;       // x.h cannot be renamed into INCLUDE, so it is really copied
};

const char changed[] = "BRELK was not completely installed: 1 file could not be moved and was left in place: "
                       "x.h (copied to INCLUDE but not removed: the file changed during the install).";
const char in_use[] = "BRELK was not completely installed: 1 file could not be moved and was left in place: "
                      "x.h (copied to INCLUDE but not removed: the file is in use).";
const char ok[] = "BRELK successfully installed!";

const Case cases[] = {
    // Asked to delete a changed copy's source: refused, counted, both versions kept.
    {"AppendBeforeDeletionOfACopy", Moment::BeforeDeletion, true, append, "old+new", "old", changed},
    // A file with one name was moved by renaming, its name with it: a save
    // or an append at the old name makes a new file there, untouched, as
    // one made after the run passed the file would be.
    {"SaveBeforeDeletionOfAMovedFile", Moment::BeforeDeletion, false, save, "saved anew", "old", ok},
    {"AppendBeforeDeletionOfAMovedFile", Moment::BeforeDeletion, false, append, "+new", "old", ok},
    // Saved after the deletion of a copy, which is done when it returns: a
    // new file at the name, which the run has passed and leaves for a later
    // one; the copy and the second name keep the old bytes.
    {"SaveAfterDeletion", Moment::AfterDeletion, true, save, "saved anew", "old", ok, "old"},
    {"AppendAfterDeletionOfACopy", Moment::AfterDeletion, true, append, "+new", "old", ok, "old"},
    // Held open by a program that appends after the run: a copy's source it
    // holds is in use and stays, so its bytes cannot go with a deleted file.
    {"HeldByAnAppenderThroughTheDeletionOfACopy", Moment::BeforeDeletion, false, hold, "old+new", "old", in_use, "",
     true},
    {"HeldByAnAppenderThroughTheDeletionOfASecondName", Moment::BeforeDeletion, true, hold, "old+new", "old", in_use},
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
    refuse_placement = c.other_volume;
    edit = [&] { c.change("x.h"); };
    box_double::reset();
    int status = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    if (held >= 0) {
        EXPECT_EQ(write(held, "+new", 4), 4);
        close(held);
        held = -1;
    }
    refuse_placement = false;
    fs::current_path(back);
    EXPECT_FALSE(edit) << "the edit was never made";

    Tree got = snapshot(temp.path());
    Tree want = {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/x.h", c.installed), file("INCLUDE/z.h", "z"),
                 dir("LIB"), file("mandelf.h", "m")};
    if (!c.at_top.empty())
        want.push_back(file("x.h", c.at_top));
    if (c.second_name)
        want.push_back(file("x.second", c.second));
    EXPECT_EQ(got, sorted(want)) << describe(got);
    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(box_double::boxes()[0].text, c.message);
    EXPECT_EQ(status, c.message == ok ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, Edit, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

enum class Process { Own, FirstOfANamespace, ClaimsALiveProcesssId };

struct Killed {
    const char *name;
    bool save;           // x.h saved anew in the instant before it is set aside
    Process process;
    bool edit_installed; // the user edits INCLUDE/x.h after the kill
    Tree after;          // besides a.h, z.h and mandelf.h in place; a run's private directory as ".brelk-install-*"
    const char *message;
};

const char saved_aside[] = "BRELK was not completely installed: 1 file could not be moved and was left in place: "
                           "x.h (the file changed during the install).";

// In every case x.h has a second name, x.second, so it is really copied.
const Killed killed_cases[] = {
    // The aside is the file copied, unchanged: it goes, and the user's edit stays.
    {"SetAsideThenInstalledCopyEdited", false, Process::Own, true,
     {file("INCLUDE/x.h", "edited"), file("x.second", "old")}, ok},
    // The aside is the only place of the newest version: it stays, named, whatever the process was.
    {"SavedAnewAsSetAside", true, Process::Own, false,
     {file("INCLUDE/x.h", "old"), file("x.second", "old"), dir(".brelk-install-*"), dir(".brelk-install-*/aside"),
      file(".brelk-install-*/aside/x.h", "saved anew")},
     saved_aside},
    {"SavedAnewAsSetAsideByAContainersFirstProcess", true, Process::FirstOfANamespace, false,
     {file("INCLUDE/x.h", "old"), file("x.second", "old"), dir(".brelk-install-*"), dir(".brelk-install-*/aside"),
      file(".brelk-install-*/aside/x.h", "saved anew")},
     saved_aside},
    {"SavedAnewAsSetAsideByARunWhosePidWasReused", true, Process::ClaimsALiveProcesssId, false,
     {file("INCLUDE/x.h", "old"), file("x.second", "old"), dir(".brelk-install-*"), dir(".brelk-install-*/aside"),
      file(".brelk-install-*/aside/x.h", "saved anew")},
     saved_aside},
};

void PrintTo(const Killed &c, std::ostream *os)
{
    *os << c.name;
}

/* A run's private directory under one name, its owner text and records left out. */
Tree normalized(const Tree &tree)
{
    static const std::regex own(R"(\.brelk-install-[0-9a-f]{32})");
    Tree out;
    for (Entry e : tree) {
        std::string path = std::regex_replace(e.path, own, ".brelk-install-*");
        if (path == ".brelk-install-*/owner" || path == ".brelk-install-*/asides")
            continue;
        e.path = path;
        out.push_back(e);
    }
    return sorted(out);
}

/* Runs the installer in a new process that dies right after setting x.h aside; the child's exit status. */
int run_to_death(const Killed &c)
{
    pid_t child = fork();
    if (child == 0) {
        die_after_aside = true;
        save_before_aside = c.save;
        claim_parents_pid = c.process == Process::ClaimsALiveProcesssId;
        if (c.process == Process::FirstOfANamespace) {
            if (unshare(CLONE_NEWPID) != 0)
                _exit(77);
            pid_t first = fork();  // process 1 of the new namespace
            if (first == 0) {
                install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
                _exit(2);
            }
            int status = 0;
            waitpid(first, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
        }
        install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
        _exit(2);  // it never set x.h aside
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KilledAfterSettingAside : public testing::TestWithParam<Killed> {};

TEST_P(KilledAfterSettingAside, NextRunLosesNothingAndTellsTheTruth)
{
    const Killed &c = GetParam();
    TempDir temp;
    build(temp.path(), {file("a.h", "a"), file("x.h", "old"), file("z.h", "z"), file("mandelf.h", "m")});
    fs::create_hard_link(temp.path() / "x.h", temp.path() / "x.second");

    fs::path back = fs::current_path();
    fs::current_path(temp.path());
    moment = Moment::None;
    int died = run_to_death(c);
    if (died == 77) {
        fs::current_path(back);
        GTEST_SKIP() << "no new PID namespace may be made here";
    }
    EXPECT_EQ(died, 0) << "the run did not die right after setting x.h aside";
    if (c.edit_installed)
        std::ofstream("INCLUDE/x.h", std::ios::binary | std::ios::trunc) << "edited";
    box_double::reset();
    int status = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    fs::current_path(back);

    Tree want = {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/z.h", "z"), dir("LIB"), file("mandelf.h", "m")};
    want.insert(want.end(), c.after.begin(), c.after.end());
    Tree got = normalized(snapshot(temp.path()));
    EXPECT_EQ(got, sorted(want)) << describe(got);
    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(box_double::boxes()[0].text, c.message);
    EXPECT_EQ(status, c.message == ok ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledAfterSettingAside, testing::ValuesIn(killed_cases),
                         [](const testing::TestParamInfo<Killed> &info) { return std::string(info.param.name); });

// A version saved as its name was set aside, and the name taken by yet
// another one in the same instant: the deletion is refused, the newest
// stays at the name, the one aside stays there, and the run names both.
TEST(NameTakenWhileSetAside, BothVersionsStayAndTheRunSaysSo)
{
    TempDir temp;
    build(temp.path(), {file("a.h", "a"), file("x.h", "old"), file("mandelf.h", "m")});
    fs::create_hard_link(temp.path() / "x.h", temp.path() / "x.second");
    fs::path back = fs::current_path();
    fs::current_path(temp.path());
    moment = Moment::None;
    save_before_aside = take_name_after_aside = true;
    box_double::reset();
    int status = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    fs::current_path(back);
    EXPECT_FALSE(take_name_after_aside) << "x.h was never set aside";
    take_name_after_aside = save_before_aside = false;

    Tree want = {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/x.h", "old"), dir("LIB"),
                 file("mandelf.h", "m"), file("x.h", "newest"), file("x.second", "old"), dir(".brelk-install-*"),
                 dir(".brelk-install-*/aside"), file(".brelk-install-*/aside/x.h", "saved anew")};
    Tree got = normalized(snapshot(temp.path()));
    EXPECT_EQ(got, sorted(want)) << describe(got);
    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(box_double::boxes()[0].text,
              "BRELK was not completely installed: 2 files could not be moved and were left in place: x.h (copied "
              "to INCLUDE but not removed: the file changed during the install), x.h (the file changed during the "
              "install).");
    EXPECT_EQ(status, 1);
}

// A case twin made beside x.h after x.h's own check: in the instant before
// x.h is renamed into INCLUDE, or before the deletion that follows its real
// copy (x.h has a second name). Left alone at the top, the twin would be
// put over x.h's copy by the next run: x.h stays beside it (its move by
// renaming undone), both are named, and neither this run nor the next says
// success.
// The same whatever the kernel's watch can tell: without one, with events
// lost or the watch gone at that very instant, the run knows that the watch
// cannot vouch, and looks at the directory instead.
struct TwinCase {
    const char *name;
    bool second_name;
    const char *reason;
    Watch watch = Watch::Working;
};

void PrintTo(const TwinCase &c, std::ostream *os)
{
    *os << c.name;
}

class TwinMadeMeanwhile : public testing::TestWithParam<TwinCase> {};

TEST_P(TwinMadeMeanwhile, BothStayAndNoRunSaysSuccess)
{
    const TwinCase &c = GetParam();
    watch_state = c.watch;
    starve_now = true;
    overflow_pending = false;
    struct Restore {
        ~Restore() { watch_state = Watch::Working, starve_now = overflow_pending = false; }
    } restore;
    TempDir temp;
    build(temp.path(), {file("a.h", "a"), file("x.h", "old"), file("mandelf.h", "m")});
    if (c.second_name)
        fs::create_hard_link(temp.path() / "x.h", temp.path() / "x.second");
    fs::path back = fs::current_path();
    fs::current_path(temp.path());
    moment = c.second_name ? Moment::BeforeDeletion : Moment::None;
    twin_before_placement = !c.second_name;
    edit = [] {
        std::ofstream("X.h", std::ios::binary) << "twin";
        starve_watch();
    };
    if (!c.second_name)
        edit = nullptr;
    box_double::reset();
    int first = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    EXPECT_FALSE(twin_before_placement || edit) << "the twin was never made";
    twin_before_placement = false;
    edit = nullptr;
    moment = Moment::None;
    int second = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    fs::current_path(back);

    Tree want = {dir("INCLUDE"), file("INCLUDE/a.h", "a"), dir("LIB"), file("mandelf.h", "m"), file("x.h", "old"),
                 file("X.h", "twin")};
    if (c.second_name) {
        want.push_back(file("INCLUDE/x.h", "old"));
        want.push_back(file("x.second", "old"));
    }
    Tree got = normalized(snapshot(temp.path()));
    EXPECT_EQ(got, sorted(want)) << describe(got);
    ASSERT_EQ(box_double::boxes().size(), 2u);
    EXPECT_NE(box_double::boxes()[0].text.find(std::string("x.h (") + c.reason + ")"), std::string::npos)
        << box_double::boxes()[0].text;
    for (const auto &box : box_double::boxes())
        EXPECT_EQ(box.text.compare(0, 35, "BRELK was not completely installed:"), 0) << box.text;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

const char twin_reason[] = "another file's name differs from it only in letter case";
const char twin_copied[] = "copied to INCLUDE but not removed: another file's name differs from it only in letter case";
const TwinCase twin_cases[] = {
    {"BeforeItsMoveByRenaming", false, twin_reason},
    {"BeforeTheDeletionAfterItsRealCopy", true, twin_copied},
    {"BeforeItsMoveByRenamingWithoutAnInstance", false, twin_reason, Watch::NoInstance},
    {"BeforeItsMoveByRenamingWithoutAWatch", false, twin_reason, Watch::NoWatch},
    {"BeforeItsMoveByRenamingAsEventsAreLost", false, twin_reason, Watch::Overflowed},
    {"BeforeItsMoveByRenamingAsTheWatchGoes", false, twin_reason, Watch::Dropped},
    {"BeforeTheDeletionAfterItsRealCopyWithoutAnInstance", true, twin_copied, Watch::NoInstance},
    {"BeforeTheDeletionAfterItsRealCopyWithoutAWatch", true, twin_copied, Watch::NoWatch},
    {"BeforeTheDeletionAfterItsRealCopyAsEventsAreLost", true, twin_copied, Watch::Overflowed},
    {"BeforeTheDeletionAfterItsRealCopyAsTheWatchGoes", true, twin_copied, Watch::Dropped},
};

/*
** The same for every header of a package at once, past any fixed table's
** size: a twin made beside each in the instant before it leaves, while the
** watch cannot tell (none to be had, or its events lost at each). Every
** pair stays whole at the top, in this run and the next; neither says success.
*/
class TwinsForEveryHeader : public testing::TestWithParam<Watch> {};

TEST_P(TwinsForEveryHeader, AllStayWhole)
{
    watch_state = GetParam();
    struct Restore {
        ~Restore() { watch_state = Watch::Working, twins_for_all = starve_now = overflow_pending = false; }
    } restore;
    const int count = 200;
    Tree package = {file("mandelf.h", "m")};
    for (int i = 0; i < count; ++i)
        package.push_back(file("h" + std::to_string(i) + ".h", "header " + std::to_string(i)));
    TempDir temp;
    build(temp.path(), package);
    fs::path back = fs::current_path();
    fs::current_path(temp.path());
    twins_for_all = true;
    box_double::reset();
    int first = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    twins_for_all = false;
    int second = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    fs::current_path(back);
    Tree want = {dir("INCLUDE"), dir("LIB"), file("mandelf.h", "m")};
    for (int i = 0; i < count; ++i) {
        want.push_back(file("h" + std::to_string(i) + ".h", "header " + std::to_string(i)));
        want.push_back(file("H" + std::to_string(i) + ".h", "twin"));
    }
    Tree got = normalized(snapshot(temp.path()));
    EXPECT_EQ(got, sorted(want)) << describe(got);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

INSTANTIATE_TEST_SUITE_P(Watches, TwinsForEveryHeader, testing::Values(Watch::NoInstance, Watch::Overflowed),
                         [](const testing::TestParamInfo<Watch> &info) {
                             return std::string(info.param == Watch::NoInstance ? "WithoutAnInstance"
                                                                                 : "AsEventsAreLostAtEach");
                         });

INSTANTIATE_TEST_SUITE_P(Moments, TwinMadeMeanwhile, testing::ValuesIn(twin_cases),
                         [](const testing::TestParamInfo<TwinCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// mandelf.h on its way back up from an INCLUDE on another volume is copied;
// changed in INCLUDE before its deletion there, it stays in both places,
// and the run says so rather than calling the install complete.
TEST(MoveBack, ACopyUpNotRemovedFromIncludeIsCounted)
{
    TempDir temp;
    build(temp.path(), {file("a.h", "a"), file("INCLUDE/mandelf.h", "m")});
    fs::path back = fs::current_path();
    fs::current_path(temp.path());
    moment = Moment::None;
    include_on_another_volume = true;
    edit_before_deleting = "INCLUDE\\mandelf.h";
    edit = [] { append("INCLUDE/mandelf.h"); };
    box_double::reset();
    int status = install_main(nullptr, nullptr, const_cast<char *>(""), SW_SHOWDEFAULT);
    include_on_another_volume = false;
    edit_before_deleting = nullptr;
    fs::current_path(back);
    EXPECT_FALSE(edit) << "the edit was never made";

    Tree want = {dir("INCLUDE"), file("INCLUDE/a.h", "a"), file("INCLUDE/mandelf.h", "m+new"), dir("LIB"),
                 file("mandelf.h", "m")};
    Tree got = snapshot(temp.path());
    EXPECT_EQ(got, sorted(want)) << describe(got);
    ASSERT_EQ(box_double::boxes().size(), 1u);
    EXPECT_EQ(box_double::boxes()[0].text,
              "BRELK was not completely installed: 1 file could not be moved and was left in place: mandelf.h (copied "
              "to the top level but not removed from INCLUDE: the file changed during the install).");
    EXPECT_EQ(status, 1);
}

}  // namespace
