// The real program killed (SIGKILL) at many moments of a run on a package
// of a few thousand files, then run again to the end: every file must be in
// its place, once, with its original bytes, and no temporary file remains.
//
// The moments are chosen by the run's own progress, never by the clock. The
// test watches the package directory (inotify) and kills the program once it
// has seen the k-th step, for k spread over the whole run: a step is a header
// or library appearing in INCLUDE or LIB, or one leaving the top level. Only
// names matching *.h or *.lib count, so how the program names its temporary
// files, and whether it copies, links or renames, does not matter. To keep a
// busy machine from letting the program run ahead of the watcher, the
// program is held (ptrace) at each of its system calls that could add,
// remove or rename a name until the watcher has read what that call did:
// the kill lands right after the step it aims at, however fast or slow the
// machine. A seccomp filter lets through only the calls that cannot (reads,
// writes, looks, flushes), which are most of them.
#include <gtest/gtest.h>

// Kills spread over the run (fewer under the sanitizers: CMakeLists.txt).
#ifndef BRELK_KILLS
#define BRELK_KILLS 57
#endif

#include <ctype.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "e2e/fixture.h"

using namespace fixture;

namespace {

bool ends_with_nocase(const std::string &name, const std::string &tail)
{
    if (name.size() <= tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (tolower(static_cast<unsigned char>(name[name.size() - tail.size() + i])) != tail[i])
            return false;
    return true;
}

bool counted(const std::string &name)
{
    return ends_with_nocase(name, ".h") || ends_with_nocase(name, ".lib");
}

struct Package {
    Tree before, after;
    std::map<std::string, std::string> target;  // top-level name -> where it ends up, for headers and libraries
    std::map<std::string, std::string> content;
};

Package make_package()
{
    std::mt19937 random(20261211);
    auto bytes = [&](size_t low, size_t high) {
        std::string s(std::uniform_int_distribution<size_t>(low, high)(random), '\0');
        for (size_t i = 0; i < s.size(); i += 4) {  // four bytes a draw
            uint32_t word = static_cast<uint32_t>(random());
            memcpy(&s[i], &word, std::min<size_t>(4, s.size() - i));
        }
        return s;
    };
    Package p;
    auto add = [&](const std::string &name, const std::string &dest, std::string content) {
        p.before.push_back(file(name, content));
        p.after.push_back(file(dest, content));
        p.content[name] = std::move(content);
    };
    for (int i = 0; i < 1500; ++i) {
        std::string name = "h" + std::to_string(i) + ".h";
        add(name, "INCLUDE/" + name, bytes(200, 4000));
        p.target[name] = "INCLUDE/" + name;
    }
    for (int i = 0; i < 400; ++i) {
        std::string name = "l" + std::to_string(i) + ".lib";
        add(name, "LIB/" + name, bytes(2000, 60000));
        p.target[name] = "LIB/" + name;
    }
    for (int i = 0; i < 100; ++i)
        add("doc" + std::to_string(i) + ".txt", "doc" + std::to_string(i) + ".txt", bytes(10, 200));
    // It passes through INCLUDE on its way back to the top level.
    add("mandelf.h", "mandelf.h", bytes(100, 1000));
    p.target["mandelf.h"] = "INCLUDE/mandelf.h";
    p.after.push_back(dir("INCLUDE"));
    p.after.push_back(dir("LIB"));
    p.after = sorted(p.after);
    return p;
}

/*
** What the run has visibly done so far, read from inotify events on the
** package directory and on INCLUDE and LIB once they exist. Names are kept
** in sets, so an event seen twice (or again after a rescan) counts once.
*/
class Progress {
public:
    Progress(fs::path root, const std::map<std::string, std::string> &sources) : root_(std::move(root))
    {
        for (const auto &s : sources)
            sources_.insert(s.first);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("inotify_init1 failed");
        watch(root_, "", IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    }
    ~Progress() { close(fd_); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    bool include_made() const { return include_made_; }
    bool include_entered() const { return include_entered_; }
    size_t placed() const { return placed_.size(); }
    size_t steps() const { return placed_.size() + removed_.size(); }

    /* Reads every pending event. */
    void update()
    {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return;
            for (char *at = buf; at < buf + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(at);
                at += sizeof(inotify_event) + e->len;
                if (e->mask & IN_Q_OVERFLOW) {
                    rescan();
                    continue;
                }
                auto w = watches_.find(e->wd);
                if (w == watches_.end() || e->len == 0)
                    continue;
                seen(w->second, e->name, e->mask);
            }
        }
    }

private:
    void watch(const fs::path &path, const std::string &prefix, uint32_t mask)
    {
        int wd = inotify_add_watch(fd_, path.c_str(), mask);
        if (wd >= 0)
            watches_[wd] = prefix;
    }

    void seen(const std::string &prefix, const std::string &name, uint32_t mask)
    {
        bool appeared = mask & (IN_CREATE | IN_MOVED_TO);
        if (prefix.empty()) {
            if (appeared && (mask & IN_ISDIR) && (name == "INCLUDE" || name == "LIB"))
                enter(name);  // its entries made before the watch are read there
            else if (!appeared && sources_.count(name))
                removed_.insert(name);
            return;
        }
        if (prefix == "INCLUDE/")
            include_entered_ = true;
        if (counted(name))
            placed_.insert(prefix + name);
    }

    /* Watches a subdirectory (once), then counts what is in it already. */
    void enter(const std::string &name)
    {
        include_made_ = include_made_ || name == "INCLUDE";
        bool watched = false;
        for (const auto &w : watches_)
            watched = watched || w.second == name + "/";
        if (!watched)
            watch(root_ / name, name + "/", IN_CREATE | IN_MOVED_TO);
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(root_ / name, ec))
            seen(name + "/", e.path().filename().string(), IN_CREATE);
    }

    /* After lost events: what the directories show now. */
    void rescan()
    {
        for (const char *name : {"INCLUDE", "LIB"})
            if (fs::is_directory(root_ / name))
                enter(name);
        for (const std::string &name : sources_)
            if (!fs::exists(fs::symlink_status(root_ / name)))
                removed_.insert(name);
    }

    fs::path root_;
    int fd_ = -1;
    std::map<int, std::string> watches_;  // watch descriptor -> "", "INCLUDE/" or "LIB/"
    std::set<std::string> sources_, placed_, removed_;
    bool include_made_ = false, include_entered_ = false;
};

struct Moment {
    std::string what;
    std::function<bool(const Progress &)> reached;
};

/*
** The system calls that cannot add, remove or rename a name: reading,
** writing, looking, flushing, waiting, memory. The program runs through
** these freely; every other call (an unknown one too) stops it, so no step
** can pass unseen.
*/
const unsigned harmless_calls[] = {
    SYS_read, SYS_write, SYS_pread64, SYS_pwrite64, SYS_readv, SYS_writev, SYS_lseek, SYS_close,
    SYS_fstat, SYS_newfstatat, SYS_statx, SYS_getdents64, SYS_readlinkat, SYS_faccessat, SYS_faccessat2,
    SYS_getcwd, SYS_fsync, SYS_fdatasync, SYS_syncfs, SYS_flock, SYS_fcntl, SYS_copy_file_range,
    SYS_fallocate, SYS_ftruncate, SYS_fchmod, SYS_fchown, SYS_utimensat, SYS_fgetxattr, SYS_flistxattr,
    SYS_fsetxattr, SYS_inotify_init1, SYS_inotify_add_watch, SYS_mmap, SYS_munmap, SYS_mprotect, SYS_madvise,
    SYS_brk, SYS_futex, SYS_getrandom, SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_getpid, SYS_gettid,
    SYS_sched_yield, SYS_clock_gettime, SYS_clock_nanosleep, SYS_execve, SYS_exit, SYS_exit_group};

#if defined(__x86_64__)
#define BRELK_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define BRELK_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

/* A seccomp filter that stops the traced program (SECCOMP_RET_TRACE) at every call but the harmless ones. */
class StopFilter {
public:
    StopFilter()
    {
#ifdef BRELK_AUDIT_ARCH
        const unsigned n = sizeof harmless_calls / sizeof *harmless_calls;
        code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BRELK_AUDIT_ARCH, 1, 0));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));  // another ABI's numbers
        code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        for (unsigned i = 0; i < n; ++i)
            code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, harmless_calls[i], static_cast<unsigned char>(n - i), 0));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#else
        code_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));  // numbers unknown here: stop at every call
#endif
        prog_.len = static_cast<unsigned short>(code_.size());
        prog_.filter = code_.data();
    }
    const sock_fprog *get() const { return &prog_; }

private:
    std::vector<sock_filter> code_;
    sock_fprog prog_{};
};

/*
** Lets a traced program run until the moment is reached (true: it is left
** stopped, for the kill) or it ends on its own (false: it is left for
** finish() to collect). It stops at each call the filter does not let
** through, and again when that call returns: the watcher reads what the
** call did before the program makes another.
*/
bool run_to(pid_t pid, Progress &progress, const Moment &moment)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return false;  // did not reach its exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE |
                                    PTRACE_O_TRACESECCOMP));
    progress.update();
    if (moment.reached(progress))
        return true;
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | __WALL | WNOWAIT) != 0)
            return false;
        pid_t tid = info.si_pid;
        if (tid == pid && info.si_code != CLD_TRAPPED && info.si_code != CLD_STOPPED)
            return false;
        if (waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status))
            continue;  // a thread of the program ended
        int sig = WSTOPSIG(status), deliver = 0;
        auto resume = PTRACE_CONT;
        if (status >> 8 == (SIGTRAP | PTRACE_EVENT_SECCOMP << 8)) {
            resume = PTRACE_SYSCALL;  // stop again once the call is done
        } else if (sig == (SIGTRAP | 0x80)) {  // it is done
            progress.update();
            if (moment.reached(progress))
                return true;
        } else if ((status >> 16) == 0 && sig != SIGTRAP && sig != SIGSTOP) {
            deliver = sig;  // a signal meant for the program
        }
        ptrace(resume, tid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(deliver)));
    }
}

/* Checks a killed run's tree: each file at its place, at the top level, or both, and whole wherever it is. */
void expect_nothing_lost(const Tree &tree, const Package &package)
{
    std::map<std::string, const Entry *> by_path;
    for (const Entry &e : tree)
        by_path[e.path] = &e;
    for (const auto &f : package.content) {
        auto target = package.target.find(f.first);
        std::vector<std::string> places = {f.first};
        if (target != package.target.end())
            places.push_back(target->second);
        int found = 0;
        for (const std::string &place : places) {
            auto at = by_path.find(place);
            if (at == by_path.end())
                continue;
            ++found;
            EXPECT_EQ(at->second->content, f.second) << place << " is not whole";
        }
        EXPECT_GE(found, 1) << f.first << " is lost";
    }
}

TEST(Crash, KilledAnywhereThenRerunLosesNothing)
{
    const char *program = getenv("BRELK_PROGRAM");
    ASSERT_NE(program, nullptr) << "BRELK_PROGRAM is not set";
    std::vector<std::string> argv = {fs::absolute(program).string()};
    // Each check reads the whole tree (about 16 MB) into memory: kept
    // mapped between checks, it is not faulted in afresh every time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const Package package = make_package();
    const StopFilter filter;
    // Generous guards against a hang only; a normal run takes well under a second.
    const auto hang = std::chrono::seconds(600);

    // An undisturbed run, to show the package is sorted at all.
    {
        TempDir whole;
        build(whole.path(), package.before);
        Outcome o = run(whole.path(), argv, hang);
        ASSERT_FALSE(o.timed_out);
        ASSERT_EQ(o.status, 0);
        ASSERT_EQ(snapshot(whole.path()), package.after);
    }

    // Every header and library appears once in INCLUDE or LIB and leaves the top level once.
    const size_t placements = package.target.size();
    const size_t steps = 2 * placements;
    std::vector<Moment> moments = {
        {"INCLUDE made, nothing placed", [](const Progress &p) { return p.include_made(); }},
        {"first entry of any name in INCLUDE", [](const Progress &p) { return p.include_entered(); }},
    };
    const size_t spread = BRELK_KILLS;
    for (size_t i = 0; i < spread; ++i) {
        size_t k = 1 + i * (steps - 1) / (spread - 1);
        moments.push_back({"step " + std::to_string(k) + " of " + std::to_string(steps),
                           [k](const Progress &p) { return p.steps() >= k; }});
    }
    moments.push_back({"the last placement", [placements](const Progress &p) { return p.placed() >= placements; }});

    int interrupted = 0;
    std::string at_kills;  // the steps seen when each kill landed, for the log
    for (const Moment &moment : moments) {
        SCOPED_TRACE("kill at " + moment.what);
        TempDir temp;
        build(temp.path(), package.before);
        Progress progress(temp.path(), package.target);
        Started child = start(temp.path(), argv, true, filter.get());
        bool reached = run_to(child.pid, progress, moment);
        Outcome killed = finish(child, hang, reached);
        bool landed = killed.signal == SIGKILL;
        interrupted += landed;
        at_kills += landed ? " " + std::to_string(progress.steps()) : " -";
        if (landed)
            expect_nothing_lost(snapshot(temp.path()), package);
        else
            EXPECT_EQ(killed.status, 0) << killed.err;

        Outcome rerun = run(temp.path(), argv, hang);
        ASSERT_FALSE(rerun.timed_out);
        EXPECT_EQ(rerun.status, 0);
        EXPECT_EQ(rerun.out, "brelk-install: BRELK successfully installed!\n");
        Tree got = snapshot(temp.path());
        ASSERT_EQ(got.size(), package.after.size()) << describe(got);
        EXPECT_EQ(got, package.after);
    }
    // Most kills must land inside a run for the test to mean anything. All
    // do, unless the program takes fewer steps than this test counts on.
    const int kills = static_cast<int>(moments.size());
    EXPECT_GE(interrupted, kills * 3 / 4) << "of " << kills;
    std::cout << interrupted << " of " << kills << " kills landed inside a run, after these steps of " << steps
              << ":" << at_kills << "\n";
}

}  // namespace
