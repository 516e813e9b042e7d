// Holds explorer.exe in its start, for slow_desktop_test.py: loaded into each
// process of the test by LD_PRELOAD, it stops the desktop's explorer (Wine's
// explorer.exe /desktop) at its first connection to the X display, which it
// makes after Wine's start of it has returned to whoever started it and
// before it can make the desktop's window. The process makes the FIFO
// $BRELK_HOLD_DIR/<pid>.gate and opens it; the open returns, and explorer
// goes on, once the test opens the FIFO for writing. Every other process,
// and every later connection, goes straight to Xlib.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> to_hold{false};

// glibc hands a preloaded object's constructors the program's arguments;
// Wine starts explorer as "LOADER C:\windows\system32\explorer.exe /desktop".
__attribute__((constructor)) void note_process(int argc, char **argv, char **)
{
    bool explorer = false, desktop = false;
    for (int i = 1; i < argc; i++) {
        const char *base = std::strrchr(argv[i], '\\');
        base = base ? base + 1 : argv[i];
        explorer = explorer || strcasecmp(base, "explorer.exe") == 0;
        desktop = desktop || std::strcmp(argv[i], "/desktop") == 0;
    }
    to_hold = explorer && desktop && std::getenv("BRELK_HOLD_DIR");
}

void hold()
{
    char gate[4096];
    int n = std::snprintf(gate, sizeof gate, "%s/%d.gate", std::getenv("BRELK_HOLD_DIR"), static_cast<int>(getpid()));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof gate || mkfifo(gate, 0600) != 0)
        return;
    int fd = open(gate, O_RDONLY);
    if (fd >= 0)
        close(fd);
}

}  // namespace

extern "C" void *XOpenDisplay(const char *name)
{
    if (to_hold.exchange(false))
        hold();
    using open_display = void *(*)(const char *);
    static const auto next = reinterpret_cast<open_display>(dlsym(RTLD_NEXT, "XOpenDisplay"));
    return next ? next(name) : nullptr;
}
