// Windows-side helpers of the Wine tests:
//   spawn.exe PROGRAM COMMAND-LINE  starts a program with exactly the command
//                                   line given, as a Windows shell would,
//                                   waits for it and returns its exit status;
//   spawn.exe --desktop             makes the session's desktop ready before
//                                   a test shows a window and keeps it while
//                                   its standard input stays open (see
//                                   ready_desktop);
//   spawn.exe --starting MS         exits 0 once an explorer.exe running has
//                                   stayed busy starting for MS ms.
#include <windows.h>

#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int spawn(char *program, char *command_line)
{
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(program, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 121;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 122;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// Wine makes a desktop's window when a process first needs one: it starts
// explorer.exe /desktop and gives it ten seconds to become idle; past that
// it makes a bare desktop window that names no display driver, and every
// window of that session then fails to show. Under emulation on a busy host
// explorer can take longer, so the test starts it here first and waits for
// it without a limit. The desktop closes a second after its last program
// has left, and the next window would start explorer again: this process
// therefore stays, from "ready" on standard output until its standard input
// ends, while the test runs.
static int ready_desktop()
{
    char system[MAX_PATH];
    UINT length = GetSystemDirectoryA(system, MAX_PATH - 16);
    if (length == 0 || length >= MAX_PATH - 16)
        return 120;
    char explorer[MAX_PATH];
    snprintf(explorer, sizeof explorer, "%s\\explorer.exe", system);
    char command_line[MAX_PATH + 16];
    snprintf(command_line, sizeof command_line, "\"%s\" /desktop", explorer);

    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(explorer, command_line, nullptr, nullptr, FALSE, 0, nullptr, system, &startup, &process)) {
        fprintf(stderr, "spawn: explorer.exe could not be started: error %lu\n", GetLastError());
        return 121;
    }
    // Returns once explorer waits for input, or once it has ended (it ends
    // at once when another explorer made the desktop first).
    DWORD waited = WaitForInputIdle(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (waited == WAIT_FAILED) {
        fprintf(stderr, "spawn: could not wait for explorer.exe: error %lu\n", GetLastError());
        return 122;
    }
    // The desktop exists now, so this starts no explorer of its own. Its
    // window names the display driver every program of the desktop loads;
    // a bare one, made after some process's wait gave up, names none.
    if (!GetPropW(GetDesktopWindow(), L"__wine_display_device_guid")) {
        fprintf(stderr, "spawn: the desktop was made without explorer.exe: its windows cannot show\n");
        return 123;
    }
    DWORD got;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &got, nullptr);
    char buffer[64];
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    return 0;
}

// A witness for the test that holds explorer in its start: the same wait
// Wine gives it, with the limit given, on each explorer.exe running. Exit
// status 0 when one of them stayed busy starting for all of it.
static int starting(DWORD limit_ms)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 120;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    int busy = 0;
    for (BOOL more = Process32First(snapshot, &entry); more && busy == 0; more = Process32Next(snapshot, &entry)) {
        if (_stricmp(entry.szExeFile, "explorer.exe") != 0)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        if (WaitForInputIdle(process, limit_ms) == WAIT_TIMEOUT)
            busy++;
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return busy > 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--desktop") == 0)
        return ready_desktop();
    if (argc == 3 && strcmp(argv[1], "--starting") == 0)
        return starting(strtoul(argv[2], nullptr, 10));
    if (argc == 3)
        return spawn(argv[1], argv[2]);
    return 120;
}
