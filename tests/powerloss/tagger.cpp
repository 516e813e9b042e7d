// The power-loss tests' tagger: a library preloaded into the program under
// test (and, for the Windows program, into Wine's server, which carries out
// its renames and deletions) that writes a tag into the recorder's log right
// before each call that opens a narrow window for a power loss: a rename over
// an existing file ('R'), a new file made ('N'), a file deleted ('U'), a
// link made ('L') and a flush the program asks for ('S'). The recorder serves
// one request at a time, so a tag lands in the log before every write the
// tagged call causes. Only calls on the file system under test are tagged.
//
//   BRELK_POWERLOSS_CTL   the recorder's control file
//   BRELK_POWERLOSS_ROOT  a directory on the file system under test
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

dev_t root_dev() {
    static dev_t dev = 0;
    static bool known = false;
    if (!known) {
        const char* root = getenv("BRELK_POWERLOSS_ROOT");
        struct stat st;
        if (root && !stat(root, &st)) dev = st.st_dev;
        known = true;
    }
    return dev;
}

bool ours(dev_t dev) { return root_dev() != 0 && dev == root_dev(); }

bool path_ours(int dirfd, const char* path) {
    struct stat st;
    return path && !fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) && ours(st.st_dev);
}

// The parent directory of path (or dirfd itself for a bare name) is on the
// file system under test: for a name that does not exist yet.
bool parent_ours(int dirfd, const char* path) {
    if (!path) return false;
    const char* slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, slash == path ? 1 : slash - path) : ".";
    struct stat st;
    return !fstatat(dirfd, dir.c_str(), &st, 0) && ours(st.st_dev);
}

bool fd_ours(int fd) {
    struct stat st;
    return !fstat(fd, &st) && ours(st.st_dev);
}

void tag(char kind) {
    const char* ctl = getenv("BRELK_POWERLOSS_CTL");
    if (!ctl) return;
    int saved = errno;
    // Raw system calls: the tagger must not tag its own writes.
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, ctl, O_WRONLY | O_CLOEXEC));
    if (fd >= 0) {
        char msg[] = {'t', 'a', 'g', ' ', kind};
        if (syscall(SYS_write, fd, msg, sizeof msg) != static_cast<long>(sizeof msg))
            fprintf(stderr, "tagger: the recorder refused a tag\n");
        syscall(SYS_close, fd);
    }
    errno = saved;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void before_rename(int olddir, const char* from, int newdir, const char* to) {
    if (path_ours(olddir, from)) tag(path_ours(newdir, to) ? 'R' : 'M');
}

void before_create(int dirfd, const char* path, int flags) {
    struct stat st;
    if ((flags & O_CREAT) && fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) && errno == ENOENT &&
        parent_ours(dirfd, path))
        tag('N');
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
    before_rename(AT_FDCWD, from, AT_FDCWD, to);
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int olddir, const char* from, int newdir, const char* to) {
    before_rename(olddir, from, newdir, to);
    return next<int (*)(int, const char*, int, const char*)>("renameat")(olddir, from, newdir, to);
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
    before_rename(olddir, from, newdir, to);
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(olddir, from, newdir, to,
                                                                                     flags);
}

int link(const char* from, const char* to) {
    if (path_ours(AT_FDCWD, from)) tag('L');
    return next<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
    if (path_ours(olddir, from) || parent_ours(newdir, to)) tag('L');
    return next<int (*)(int, const char*, int, const char*, int)>("linkat")(olddir, from, newdir, to, flags);
}

int unlink(const char* path) {
    if (path_ours(AT_FDCWD, path)) tag('U');
    return next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    if (!(flags & AT_REMOVEDIR) && path_ours(dirfd, path)) tag('U');
    return next<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
}

int fsync(int fd) {
    if (fd_ours(fd)) tag('S');
    return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
    if (fd_ours(fd)) tag('S');
    return next<int (*)(int)>("fdatasync")(fd);
}

int syncfs(int fd) {
    if (fd_ours(fd)) tag('S');
    return next<int (*)(int)>("syncfs")(fd);
}

void sync() {
    tag('S');
    next<void (*)()>("sync")();
}

// The opens: mode is read only when O_CREAT or O_TMPFILE asks for it.
#define BRELK_OPEN_MODE(flags) \
    mode_t mode = 0;                                           \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                   \
        va_list ap;                                            \
        va_start(ap, flags);                                   \
        mode = static_cast<mode_t>(va_arg(ap, int));           \
        va_end(ap);                                            \
    }

int open(const char* path, int flags, ...) {
    BRELK_OPEN_MODE(flags)
    before_create(AT_FDCWD, path, flags);
    return next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    BRELK_OPEN_MODE(flags)
    before_create(AT_FDCWD, path, flags);
    return next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    BRELK_OPEN_MODE(flags)
    before_create(dirfd, path, flags);
    return next<int (*)(int, const char*, int, ...)>("openat")(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    BRELK_OPEN_MODE(flags)
    before_create(dirfd, path, flags);
    return next<int (*)(int, const char*, int, ...)>("openat64")(dirfd, path, flags, mode);
}

}  // extern "C"
