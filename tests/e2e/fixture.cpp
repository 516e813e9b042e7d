// Package directories made on disk, read back, and the program run in them.
#include "e2e/fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fixture {

// Only File and ReadOnly entries carry content; Dir and Fifo leave it empty, so those compare
// equal with operator== on path and kind alone.
Entry file(std::string path, std::string content) { return {std::move(path), Kind::File, std::move(content)}; }
Entry readonly(std::string path, std::string content) { return {std::move(path), Kind::ReadOnly, std::move(content)}; }
Entry dir(std::string path) { return {std::move(path), Kind::Dir, {}}; }
Entry fifo(std::string path) { return {std::move(path), Kind::Fifo, {}}; }

TempDir::TempDir()
{
    // mkdtemp overwrites the six trailing X's in place in the string's own buffer, so pattern
    // becomes the created directory's name.
    std::string pattern = (fs::temp_directory_path() / "brelk-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // Every filesystem call takes ec, so the destructor never throws and any error during cleanup
    // is ignored.
    std::error_code ec;
    // A directory must be readable, writable and searchable for its entries
    // to be removed; a file's own mode does not matter to its removal.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

fs::path deep_dir(const fs::path &base, size_t min_length)
{
    fs::path p = base;
    // Appends components of at most 100 'd's until the string is long enough, and may overshoot by
    // the separator; from "/tmp/x" with min_length 250, the lengths go 107, 208, then a
    // 42-character component gives 251.
    while (p.string().size() < min_length)
        p /= std::string(std::min<size_t>(100, min_length - p.string().size()), 'd');
    fs::create_directories(p);
    return p;
}

static void write_file(const fs::path &p, const std::string &content)
{
    std::ofstream out(p, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

void build(const fs::path &root, const Tree &tree)
{
    for (const Entry &e : tree) {
        fs::path p = root / e.path;
        // Parents are made first, so a tree may list a file before, or without, its directory's
        // own entry.
        fs::create_directories(p.parent_path());
        switch (e.kind) {
        case Kind::File:
            write_file(p, e.content);
            break;
        case Kind::ReadOnly:
            write_file(p, e.content);
            // Only the write bits go; read stays, so snapshot can still read the content and tells
            // the kind by the missing owner_write bit.
            fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
            break;
        case Kind::Dir:
            fs::create_directories(p);
            break;
        case Kind::Fifo:
            // Fails if the name already exists; the 0644 is further narrowed by the umask.
            if (mkfifo(p.c_str(), 0644) != 0)
                throw std::runtime_error("mkfifo failed");
            break;
        }
    }
}

/* The whole file, read straight into a string of its size (a stream would copy it twice). */
static std::string read_file(const fs::path &p)
{
    std::string s;
    // A file that cannot be opened reads as empty, the same as an empty file.
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        s.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    for (;;) {
        // Growth example: st_size 10000 fills the string, then it grows to 10000+4096+5000 =
        // 19096; the next read returns 0 and the resize below trims it back to 10000.
        if (got == s.size())
            s.resize(got + 4096 + got / 2);  // it grew since, or its size is not known
        ssize_t n = read(fd, &s[got], s.size() - got);
        // End of file and any error, EINTR included, both end the read with what was got so far.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    s.resize(got);
    return s;
}

Tree sorted(Tree tree)
{
    // Plain byte order on the path string, so "X.h" sorts before "a.h".
    std::sort(tree.begin(), tree.end(), [](const Entry &a, const Entry &b) { return a.path < b.path; });
    return tree;
}

Tree snapshot(const fs::path &root)
{
    Tree tree;
    // Each entry's path begins with root's and a separator: cutting it off
    // spares the path resolution fs::relative makes for every entry.
    const size_t cut = (root / "").string().size();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().string().substr(cut);
        // A symlink is neither a directory nor a fifo here, so it falls to a later branch and
        // read_file, through open, reads what it points at.
        fs::file_status st = it->symlink_status();
        if (fs::is_directory(st))
            tree.push_back(dir(rel));
        else if (fs::is_fifo(st))
            tree.push_back(fifo(rel));
        else if ((st.permissions() & fs::perms::owner_write) == fs::perms::none)
            tree.push_back(readonly(rel, read_file(it->path())));
        else
            tree.push_back(file(rel, read_file(it->path())));
    }
    return sorted(std::move(tree));
}

void PrintTo(const Entry &e, std::ostream *os)
{
    *os << describe({e});
}

std::string describe(const Tree &tree)
{
    // Indexed by Kind's enumerator order; a new Kind needs its name added here in the same place.
    static const char *kinds[] = {"file", "read-only", "dir", "fifo"};
    std::ostringstream s;
    for (const Entry &e : tree) {
        s << "  " << kinds[static_cast<int>(e.kind)] << ' ' << e.path;
        if (e.kind == Kind::File || e.kind == Kind::ReadOnly)
            s << " (" << e.content.size() << " bytes" << (e.content.size() < 40 ? ": " + e.content : "") << ')';
        s << '\n';
    }
    return s.str();
}

Started start(const fs::path &dir, const std::vector<std::string> &argv, bool traced, const sock_fprog *filter)
{
    Started started;
    // The out and err files live in this directory, owned by Started, so they last until finish
    // has read them.
    started.capture = std::make_unique<TempDir>();
    fs::path out_path = started.capture->path() / "out", err_path = started.capture->path() / "err";
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The child's environment is made here: after vfork it may only make system calls.
    std::vector<std::string> env_strings;
    const std::string asan_key = "ASAN_OPTIONS=";
    bool asan_set = false;
    for (char **e = environ; *e; ++e) {
        env_strings.emplace_back(*e);
        // LeakSanitizer needs ptrace itself at exit, which a traced process cannot have.
        if (traced && env_strings.back().compare(0, asan_key.size(), asan_key) == 0) {
            // "ASAN_OPTIONS=halt_on_error=1" gains ":detect_leaks=0"; an empty "ASAN_OPTIONS="
            // gains it with no colon.
            env_strings.back() += env_strings.back().size() > asan_key.size() ? ":detect_leaks=0" : "detect_leaks=0";
            asan_set = true;
        }
    }
    if (traced && !asan_set)
        env_strings.push_back(asan_key + "detect_leaks=0");
    std::vector<char *> envp;
    for (std::string &e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // vfork, not fork: a fork copies the page tables of a test process that
    // may hold a package several times over, and every page the test writes
    // afterwards would be faulted in anew.
    pid_t pid = vfork();
    if (pid < 0)
        throw std::runtime_error("vfork failed");
    if (pid == 0) {
        // Any setup failure ends the child with 127, which finish reports as the exit status.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        // Standard input is /dev/null, so the program never waits on the test's terminal.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Its own process group lets finish's kill(-pid) reach the program's children as well.
        setpgid(0, 0);
        // After PTRACE_TRACEME, the execve below stops the child with SIGTRAP until the parent, as
        // tracer, resumes it.
        if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(127);
        // no_new_privs lets an unprivileged process install a filter; the filter comes last, so it
        // governs the execve and all that follows.
        if (traced && filter &&
            (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, filter) != 0))
            _exit(127);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    started.pid = pid;
    return started;
}

/* Waits until pid may be reaped or the deadline passes: through a pidfd where the kernel has them, else by polling. */
static void await(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    // Kernels without pidfd_open fail this call, and the polling loop below takes over.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        for (;;) {
            // Rounded up, so 0.3 ms left waits 1 ms rather than spinning on a zero timeout; a
            // negative value means the deadline has passed.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0)
                break;
            pollfd p = {fd, POLLIN, 0};
            // poll takes an int timeout, hence the clamp to 2^30 ms.
            int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            // A readable pidfd means the child has ended; EINTR loops with a fresh remaining time.
            if (r > 0 || (r < 0 && errno != EINTR))
                break;
        }
        close(fd);
        return;
    }
    siginfo_t info{};
    // WNOWAIT leaves the child reapable for finish's waitpid; si_pid stays 0 while it still runs,
    // checked every 2 ms.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
           std::chrono::steady_clock::now() <= deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Outcome finish(Started &started, std::chrono::microseconds timeout, bool kill_now)
{
    Outcome o;
    pid_t pid = started.pid;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    if (!kill_now)
        await(pid, deadline);
    // Not yet ended, either past the deadline or when kill_now skipped the wait: the group and the
    // child itself are killed, then reaped with a blocking wait.
    if (waitpid(pid, &status, WNOHANG) != pid) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        // Only a kill at the deadline counts as a time-out; a requested kill_now does not.
        o.timed_out = !kill_now;
    }
    started.pid = -1;
    // An exit gives its code and signal 0; a kill gives -1 and the signal's number.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    o.out = read_file(started.capture->path() / "out");
    o.err = read_file(started.capture->path() / "err");
    // Removes the capture directory, now that both outputs are in o.
    started.capture.reset();
    return o;
}

Outcome run(const fs::path &dir, const std::vector<std::string> &argv, std::chrono::microseconds timeout)
{
    // Untraced and unfiltered: start's defaults.
    Started started = start(dir, argv);
    return finish(started, timeout);
}

}  // namespace fixture
