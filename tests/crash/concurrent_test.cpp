// Several runs of the real program at once in one package directory, and
// runs racing a kill. Whatever the timing: every original file ends with
// its bytes, at its place or at the top level; a run that says success
// leaves nothing behind; no temporary file outlives a run that finished.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "e2e/destination.h"
#include "e2e/fixture.h"

using namespace fixture;

namespace {

/* Random bytes drawn once: each file's bytes are a slice of them at a random place. */
const std::string &pool()
{
    static const std::string bytes = [] {
        std::mt19937 random(20261213);
        std::string s(1 << 22, '\0');
        for (size_t i = 0; i < s.size(); i += 4) {
            uint32_t word = static_cast<uint32_t>(random());
            memcpy(&s[i], &word, 4);
        }
        return s;
    }();
    return bytes;
}

Tree make_package(unsigned seed)
{
    std::mt19937 random(seed);
    auto bytes = [&](size_t low, size_t high) {
        size_t size = std::uniform_int_distribution<size_t>(low, high)(random);
        return pool().substr(std::uniform_int_distribution<size_t>(0, pool().size() - size)(random), size);
    };
    Tree t;
    for (int i = 0; i < 200; ++i)
        t.push_back(file("h" + std::to_string(i) + ".h", bytes(1, 3000)));
    for (int i = 0; i < 60; ++i)
        t.push_back(file("l" + std::to_string(i) + ".lib", bytes(1000, 200000)));
    for (int i = 0; i < 20; ++i)
        t.push_back(file("doc" + std::to_string(i) + ".txt", bytes(1, 100)));
    t.push_back(file("mandelf.h", bytes(10, 500)));
    return t;
}

/* Trials per case: BRELK_TRIALS, or 50 (fewer under the sanitizers: CMakeLists.txt). */
#ifndef BRELK_TRIALS_DEFAULT
#define BRELK_TRIALS_DEFAULT 50
#endif
int trials()
{
    const char *n = getenv("BRELK_TRIALS");
    return n && atoi(n) > 0 ? atoi(n) : BRELK_TRIALS_DEFAULT;
}

/* The program, started through BRELK_LAUNCHER where one is set (Wine), which must exec it in its own place. */
pid_t start(const fs::path &dir, const std::string &program)
{
    const char *launcher = getenv("BRELK_LAUNCHER");
    // vfork: the child makes only system calls before its exec, and the
    // test's pages are not copied and faulted in anew.
    pid_t pid = vfork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (launcher && *launcher)
            execl(launcher, launcher, program.c_str(), static_cast<char *>(nullptr));
        else
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

/* Reaps a run; one that has not ended within 600 s is killed, and the case fails saying so. */
int finish(pid_t pid)
{
    int status = 0;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd ready = {fd, POLLIN, 0};
    if (fd >= 0 && poll(&ready, 1, 600000) == 0) {
        ADD_FAILURE() << "run " << pid << " did not end within 600 s: killed";
        kill(pid, SIGKILL);
    }
    if (fd >= 0)
        close(fd);
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The part of path inside a run's private directory (".brelk-install-" and 32 hex digits), or "" when outside. */
std::string inside_private(const std::string &path)
{
    size_t at = path.rfind(".brelk-install-");
    if (at == std::string::npos || (at && path[at - 1] != '/'))
        return "";
    size_t end = path.find('/', at);
    if (end - at != 15 + 32)
        return "";
    return end == std::string::npos ? "." : path.substr(end + 1);
}

/*
** Checks the invariants; crashed says whether a run was killed, which may
** leave its private directory behind (".brelk-install-<hex>/", holding a
** source set aside under "aside/", copies cut short, its records); a run
** that finished leaves none.
*/
void check(const Tree &package, const fs::path &root, bool any_success, bool crashed, const std::string &what)
{
    Tree got = snapshot(root);
    // Views into the trees, which outlive the maps: the bytes are not copied.
    std::map<std::string_view, std::string_view> at;
    for (const Entry &e : got)
        at[e.path] = e.content;
    std::map<std::string_view, std::string_view> original;
    for (const Entry &e : package) {
        original[e.path] = e.content;
        std::string dest = destination(e.path);
        bool placed = at.count(dest) && at.at(dest) == e.content;
        bool top = at.count(e.path) && at.at(e.path) == e.content;
        EXPECT_TRUE(placed || top) << what << ": " << e.path << " lost or changed";
        if (any_success && dest != e.path) {
            EXPECT_FALSE(at.count(e.path)) << what << ": a run said success, yet " << e.path << " is still at the top";
        }
    }
    for (const Entry &e : got) {
        std::string inner = inside_private(e.path);
        if (!inner.empty()) {
            EXPECT_TRUE(crashed) << what << ": a private directory outlived its run: " << e.path;
            if (inner.rfind("aside/", 0) == 0) {
                std::string of = inner.substr(6);
                EXPECT_TRUE(original.count(of) && original.at(of) == e.content) << what << ": " << e.path;
            }
            continue;
        }
        if (e.kind == Kind::Dir) {
            EXPECT_TRUE(e.path == "INCLUDE" || e.path == "LIB") << what << ": stray directory " << e.path;
            continue;
        }
        std::string name = fs::path(e.path).filename().string();
        ASSERT_TRUE(original.count(name)) << what << ": stray file " << e.path;
        EXPECT_EQ(e.content, original.at(name)) << what << ": " << e.path << " differs";
    }
}

class Concurrent : public testing::TestWithParam<int> {};

TEST_P(Concurrent, RunsAtOnceLoseNothing)
{
    const char *program = getenv("BRELK_PROGRAM");
    ASSERT_NE(program, nullptr) << "BRELK_PROGRAM is not set";
    const int runs = GetParam();
    for (int trial = 0; trial < trials(); ++trial) {
        std::string what = std::to_string(runs) + " runs, trial " + std::to_string(trial);
        Tree package = make_package(static_cast<unsigned>(trial));
        TempDir temp;
        build(temp.path(), package);
        std::vector<pid_t> pids;
        for (int i = 0; i < runs; ++i)
            pids.push_back(start(temp.path(), fs::absolute(program)));
        bool any_success = false, any_left = false;
        for (pid_t pid : pids) {
            int status = finish(pid);
            EXPECT_TRUE(status == 0 || status == 1) << what;
            any_success |= status == 0;
            any_left |= status == 1;
        }
        check(package, temp.path(), any_success, false, what);
        // A run that names files left in place leaves some: another run placing a file first leaves none.
        if (any_left) {
            bool still_there = false;
            for (const Entry &e : package)
                still_there |= destination(e.path) != e.path && fs::exists(temp.path() / e.path);
            EXPECT_TRUE(still_there) << what << ": a run named files left in place, yet every file was placed";
        }
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Concurrent, testing::Values(2, 3, 4));

TEST(ConcurrentWithKill, KilledRunBesideAnotherThenRerunLosesNothing)
{
    const char *program = getenv("BRELK_PROGRAM");
    ASSERT_NE(program, nullptr) << "BRELK_PROGRAM is not set";
    for (int trial = 0; trial < trials(); ++trial) {
        std::string what = "trial " + std::to_string(trial);
        Tree package = make_package(1000u + static_cast<unsigned>(trial));
        TempDir temp;
        build(temp.path(), package);
        pid_t victim = start(temp.path(), fs::absolute(program));
        pid_t peer = start(temp.path(), fs::absolute(program));
        // The kill lands wherever the victim has got to: the invariants
        // hold at every moment, so no moment is aimed for.
        kill(victim, SIGKILL);
        finish(victim);
        int peer_status = finish(peer);
        check(package, temp.path(), false, true, what + ", after the kill");
        // A run to the end completes the move.
        pid_t last = start(temp.path(), fs::absolute(program));
        EXPECT_EQ(finish(last), 0) << what;
        (void)peer_status;
        // The killed run's private directories are gone with what they held.
        check(package, temp.path(), true, false, what + ", after a rerun");
        if (HasFailure())
            return;
    }
}

/*
** A case twin made beside a header while a run sorts the package, once half
** the headers are in INCLUDE, beside one still at the top. The
** kernel's own order of events in the package directory tells whether the
** twin appeared before the run moved its partner: then neither this run
** nor the next may leave the partner placed alone, where the next would
** put the twin over it (the partner's bytes lost, success reported); both
** keep their bytes and the run names what it left. A twin made after its
** partner left is a file of its own, whose bytes are all that must stay.
*/
TEST(CaseTwin, ATwinMadeDuringARunNeverCostsItsPartnersBytes)
{
    const char *program = getenv("BRELK_PROGRAM");
    ASSERT_NE(program, nullptr) << "BRELK_PROGRAM is not set";
    int before_its_partner_left = 0;
    for (int trial = 0; trial < trials(); ++trial) {
        std::string what = "trial " + std::to_string(trial);
        Tree package;
        for (int i = 0; i < 200; ++i)
            package.push_back(file("h" + std::to_string(i) + ".h", "header " + std::to_string(i)));
        package.push_back(dir("INCLUDE"));
        TempDir temp;
        build(temp.path(), package);
        std::string partner, twin;
        int placed = inotify_init1(IN_CLOEXEC), top = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(placed, 0);
        ASSERT_GE(top, 0);
        ASSERT_GE(inotify_add_watch(placed, (temp.path() / "INCLUDE").c_str(), IN_MOVED_TO | IN_CREATE), 0);
        ASSERT_GE(inotify_add_watch(top, temp.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_DELETE), 0);
        pid_t run = start(temp.path(), fs::absolute(program));
        bool made = false;
        alignas(inotify_event) char buffer[1 << 16];
        for (int headers = 0; headers < 100;) {
            // Bounded: events the kernel drops (a small queue) must not leave the test waiting.
            pollfd ready = {placed, POLLIN, 0};
            if (poll(&ready, 1, 120000) != 1) {
                kill(run, SIGKILL);
                finish(run);
                FAIL() << what << ": fewer than 100 headers reached INCLUDE within 120 s (" << headers << ")";
            }
            ssize_t got = read(placed, buffer, sizeof buffer);
            ASSERT_GT(got, 0) << what;
            for (char *at = buffer; at < buffer + got;) {
                auto *event = reinterpret_cast<inotify_event *>(at);
                headers += event->len && fs::path(event->name).extension() == ".h";
                at += sizeof(inotify_event) + event->len;
            }
        }
        // The partner: of the headers still at the top, the last by name
        // (the order in which Wine lists a directory).
        for (const auto &e : fs::directory_iterator(temp.path())) {
            std::string name = e.path().filename().string();
            if (e.path().extension() == ".h" && name > partner)
                partner = name;
        }
        if (!partner.empty()) {
            twin = "H" + partner.substr(1);
            build(temp.path(), {file(twin, "twin")});
            made = true;
        }
        int first = finish(run);
        // Which came first in the package directory: the twin, or the partner's leaving.
        bool twin_first = false, partner_left = false;
        for (ssize_t got; (got = read(top, buffer, sizeof buffer)) > 0;)
            for (char *at = buffer; at < buffer + got;) {
                auto *event = reinterpret_cast<inotify_event *>(at);
                std::string name = event->len ? event->name : "";
                if (name == twin && (event->mask & IN_CREATE) && !partner_left)
                    twin_first = true;
                if (name == partner && (event->mask & (IN_MOVED_FROM | IN_DELETE)))
                    partner_left = true;
                at += sizeof(inotify_event) + event->len;
            }
        close(placed);
        close(top);
        int second = finish(start(temp.path(), fs::absolute(program)));
        if (!made)
            continue;
        Tree got = snapshot(temp.path());
        auto somewhere = [&](const std::string &bytes) {
            return std::any_of(got.begin(), got.end(), [&](const Entry &e) { return e.content == bytes; });
        };
        EXPECT_TRUE(somewhere("twin")) << what << ": the twin's bytes are lost\n" << describe(got);
        if (!twin_first)
            continue;
        ++before_its_partner_left;
        std::string partner_bytes = "header " + partner.substr(1, partner.size() - 3);
        EXPECT_TRUE(somewhere(partner_bytes)) << what << ": " << partner << "'s bytes are lost\n" << describe(got);
        EXPECT_EQ(first, 1) << what << ": the run that met the twin said success";
        EXPECT_EQ(second, 1) << what << ": the next run said success with the twin beside its partner";
        if (HasFailure())
            return;
    }
    EXPECT_GT(before_its_partner_left, 0) << "no trial made the twin before its partner left";
}

}  // namespace
