// The write recorder below a file system under test: a FUSE server that
// serves one file, "disk", backed by a sparse image, and logs every write,
// zeroing and flush (fsync) it receives, in the order it serves them. A loop
// device attached to "disk" with direct I/O sends each of its writes here
// at once and turns each cache flush into an fsync, so the log is exactly
// what the disk was asked to do and when it was asked to make it stable.
//
//   recorder IMAGE LOG MOUNTPOINT
//
// Writing "mark PATH" to MOUNTPOINT/ctl copies the image as it stands to
// PATH (holes kept) and starts the log afresh: the log then holds what
// followed that copy. The server runs single-threaded, so a mark falls
// between two requests and the copy and the log agree. Writing "tag C"
// (from tagger.cpp, in the program under test) logs a tag of kind C at that
// place among the disk's requests.
//
// Log records: an 16-byte header {char type; 3 pad; uint32 length; uint64
// offset}, then for 'W' the written bytes. 'Z' zeroes a range, 'F' is a flush,
// 'T' a tag whose kind is its offset.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

struct Record {
    char type;
    char pad[3];
    uint32_t length;
    uint64_t offset;
};
static_assert(sizeof(Record) == 16, "log record header");

int image_fd = -1;
int log_fd = -1;
const char* log_path = nullptr;
off_t image_size = 0;

// The log is appended with one writev per record, so a reader that finds the
// server idle sees whole records only.
int log_record(char type, uint64_t offset, const void* data, uint32_t length) {
    Record r{};
    r.type = type;
    r.length = length;
    r.offset = offset;
    iovec iov[2] = {{&r, sizeof r}, {const_cast<void*>(data), type == 'W' ? length : 0}};
    size_t want = sizeof r + (type == 'W' ? length : 0);
    ssize_t n = writev(log_fd, iov, type == 'W' ? 2 : 1);
    return n == static_cast<ssize_t>(want) ? 0 : -EIO;
}

bool all_zero(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

int copy_sparse(int from, const char* path) {
    int to = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (to < 0) return -errno;
    int rc = ftruncate(to, image_size) ? -errno : 0;
    off_t pos = 0;
    while (rc == 0 && pos < image_size) {
        off_t data = lseek(from, pos, SEEK_DATA);
        if (data < 0) break;  // no data after pos
        off_t hole = lseek(from, data, SEEK_HOLE);
        loff_t in = data, out = data;
        while (rc == 0 && in < hole) {
            ssize_t n = copy_file_range(from, &in, to, &out, hole - in, 0);
            if (n <= 0) rc = n < 0 ? -errno : -EIO;
        }
        pos = hole;
    }
    if (close(to) && rc == 0) rc = -errno;
    return rc;
}

int do_getattr(const char* path, struct stat* st, fuse_file_info*) {
    memset(st, 0, sizeof *st);
    if (!strcmp(path, "/")) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (!strcmp(path, "/disk")) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = image_size;
    } else if (!strcmp(path, "/ctl")) {
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    if (strcmp(path, "/")) return -ENOENT;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "disk", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "ctl", nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int do_open(const char* path, fuse_file_info* fi) {
    if (strcmp(path, "/disk") && strcmp(path, "/ctl")) return -ENOENT;
    fi->direct_io = 1;  // no page cache between the loop device and the log
    return 0;
}

int do_truncate(const char* path, off_t, fuse_file_info*) {
    return strcmp(path, "/ctl") ? -EPERM : 0;
}

int do_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
    if (strcmp(path, "/disk")) return -EACCES;
    ssize_t n = pread(image_fd, buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int control(const char* buf, size_t size) {
    std::string cmd(buf, size);
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == ' ')) cmd.pop_back();
    if (cmd.size() == 5 && cmd.rfind("tag ", 0) == 0) {
        int rc = log_record('T', static_cast<unsigned char>(cmd[4]), nullptr, 0);
        return rc ? rc : static_cast<int>(size);
    }
    if (cmd.rfind("mark ", 0) != 0) return -EINVAL;
    int rc = copy_sparse(image_fd, cmd.c_str() + 5);
    if (rc) return rc;
    if (ftruncate(log_fd, 0)) return -errno;
    return static_cast<int>(size);
}

int do_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info*) {
    if (!strcmp(path, "/ctl")) return control(buf, size);
    if (off < 0 || off + static_cast<off_t>(size) > image_size) return -ENOSPC;
    // All-zero writes leave holes, so images stay cheap to copy.
    if (all_zero(buf, size)) {
        if (fallocate(image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, size)) return -errno;
        int rc = log_record('Z', off, nullptr, size);
        return rc ? rc : static_cast<int>(size);
    }
    ssize_t n = pwrite(image_fd, buf, size, off);
    if (n != static_cast<ssize_t>(size)) return n < 0 ? -errno : -EIO;
    int rc = log_record('W', off, buf, size);
    return rc ? rc : static_cast<int>(size);
}

int do_fallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info*) {
    if (strcmp(path, "/disk")) return -EACCES;
    if (!(mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))) return -EOPNOTSUPP;
    if (off < 0 || len <= 0 || off + len > image_size || len > UINT32_MAX) return -EINVAL;
    if (fallocate(image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len)) return -errno;
    return log_record('Z', off, nullptr, static_cast<uint32_t>(len));
}

int do_fsync(const char* path, int, fuse_file_info*) {
    if (strcmp(path, "/disk")) return 0;
    return log_record('F', 0, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s IMAGE LOG MOUNTPOINT\n", argv[0]);
        return 2;
    }
    image_fd = open(argv[1], O_RDWR);
    log_path = argv[2];
    log_fd = open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    struct stat st;
    if (image_fd < 0 || log_fd < 0 || fstat(image_fd, &st)) {
        perror("recorder");
        return 1;
    }
    image_size = st.st_size;

    fuse_operations ops{};
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.truncate = do_truncate;
    ops.read = do_read;
    ops.write = do_write;
    ops.fallocate = do_fallocate;
    ops.fsync = do_fsync;
    // Foreground, one thread: requests are served, and logged, one at a time.
    char prog[] = "recorder", fg[] = "-f", single[] = "-s", o[] = "-o", opts[] = "fsname=brelk-recorder";
    char* fargv[] = {prog, fg, single, o, opts, argv[3], nullptr};
    return fuse_main(6, fargv, &ops, nullptr);
}
