// The Windows program's papers, read back as Windows reads them: its
// version resource (GetFileVersionInfoA, VerQueryValueA: what a file's
// Properties show) and its application manifest (resource type 24, id 1).
//   papers_test.exe VERSION COPYRIGHT IMAGE...
// Each IMAGE (a Unix path is taken through Wine's drive Z:) must carry the
// project's VERSION and COPYRIGHT, its names, and a manifest that asks to
// run as its invoker and names the Windows versions it supports.
#include <windows.h>

#include <stdio.h>
#include <string.h>

// Checks each image named on the command line. For each one, main converts the path to a Windows
// path and then reads the image's version resource and its manifest. Every check prints one ok or
// FAIL line and adds to the shared failures counter. That counter alone sets the final verdict and
// the exit status.
static int failures = 0;

static void check(bool ok, const char *image, const char *what, const char *got)
{
    printf("%s  %s: %s = \"%s\"\n", ok ? "ok  " : "FAIL", image, what, got ? got : "(none)");
    // The bool converts to 0 or 1, so each failed check adds exactly one.
    failures += !ok;
}

static void windows_path(const char *in, char *out, size_t size)
{
    // For example, "/tmp/a.exe" becomes "Z:\tmp\a.exe". A relative path gets no drive letter; only
    // its slashes are turned into backslashes.
    snprintf(out, size, "%s%s", in[0] == '/' ? "Z:" : "", in);
    for (char *c = out; *c; ++c)
        if (*c == '/')
            *c = '\\';
}

static void read_version(const char *image, const char *path, const char *version, const char *copyright)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    static char data[65536];
    // A size of 0 means the resource is missing or unreadable. Resources larger than the static
    // buffer are also reported as missing rather than read.
    if (size == 0 || size > sizeof data || !GetFileVersionInfoA(path, 0, size, data)) {
        check(false, image, "version resource", nullptr);
        return;
    }
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // This stays empty when the root query fails, so the comparison below fails and prints an
    // empty value.
    char numbers[64] = "";
    if (VerQueryValueA(data, "\\", reinterpret_cast<void **>(&fixed), &length) && fixed)
        snprintf(numbers, sizeof numbers, "%lu.%lu.%lu.%lu %lu.%lu.%lu.%lu",
                 static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                 static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                 static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
                 static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)),
                 static_cast<unsigned long>(HIWORD(fixed->dwProductVersionMS)),
                 static_cast<unsigned long>(LOWORD(fixed->dwProductVersionMS)),
                 static_cast<unsigned long>(HIWORD(fixed->dwProductVersionLS)),
                 static_cast<unsigned long>(LOWORD(fixed->dwProductVersionLS)));
    char quad[64];
    snprintf(quad, sizeof quad, "%s.0 %s.0", version, version);
    check(strcmp(numbers, quad) == 0, image, "fixed file and product version", numbers);
    check(fixed && fixed->dwFileType == VFT_APP, image, "file type", fixed && fixed->dwFileType == VFT_APP ? "application" : "other");

    // The strings under the one translation the resource names.
    struct {
        WORD language, code_page;
    } *translation = nullptr;
    // When the translation query fails, this stays empty. Every string lookup below is then
    // skipped and reported as "(none)".
    char block[64] = "";
    if (VerQueryValueA(data, "\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation), &length) &&
        translation && length >= sizeof *translation)
        snprintf(block, sizeof block, "\\StringFileInfo\\%04x%04x\\", translation->language, translation->code_page);
    check(*block != 0, image, "translation", block);
    const struct {
        const char *name, *want;
    } strings[] = {
        {"FileVersion", version},
        {"ProductVersion", version},
        {"ProductName", "brelk-install"},
        {"FileDescription", "Installer of the BRELK compiler library package"},
        {"OriginalFilename", "brelk-install.exe"},
        {"InternalName", "brelk-install"},
        {"LegalCopyright", copyright},
    };
    for (const auto &s : strings) {
        char key[128];
        snprintf(key, sizeof key, "%s%s", block, s.name);
        char *value = nullptr;
        bool found = *block && VerQueryValueA(data, key, reinterpret_cast<void **>(&value), &length) && value;
        check(found && strcmp(value, s.want) == 0, image, s.name, found ? value : nullptr);
    }
}

static void read_manifest(const char *image, const char *path)
{
    // Loading as a data file and image resource maps the file for resource access without running
    // its code.
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    HRSRC found = module ? FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)) : nullptr;
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const char *bytes = loaded ? static_cast<const char *>(LockResource(loaded)) : nullptr;
    static char text[16384];
    DWORD size = found ? SizeofResource(module, found) : 0;
    // Requiring size to be strictly below the buffer leaves room for the terminator written after
    // the copy.
    if (!bytes || size == 0 || size >= sizeof text) {
        check(false, image, "manifest (type 24, id 1)", nullptr);
    } else {
        memcpy(text, bytes, size);
        text[size] = 0;
        const char *wanted[] = {
            "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
            "<supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/>",  // Vista
            "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>",  // 7
            "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>",  // 8
            "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",  // 8.1
            "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // 10 and 11
        };
        // These are plain substring matches, so attribute order, quoting and the self-closing form
        // must appear exactly as written.
        for (const char *w : wanted)
            check(strstr(text, w) != nullptr, image, "manifest holds", w);
        check(strstr(text, "requireAdministrator") == nullptr && strstr(text, "highestAvailable") == nullptr,
              image, "manifest asks for no more rights", "asInvoker only");
    }
    // The module is freed only after the checks, because the resource bytes point into its
    // mapping.
    if (module)
        FreeLibrary(module);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: papers_test.exe VERSION COPYRIGHT IMAGE...\n");
        return 2;
    }
    // Arguments from the third on are images. Each image gets both readers, even when the version
    // checks have already failed.
    for (int i = 3; i < argc; ++i) {
        char path[MAX_PATH];
        windows_path(argv[i], path, sizeof path);
        read_version(argv[i], path, argv[1], argv[2]);
        read_manifest(argv[i], path);
    }
    printf("%s\n", failures ? "FAIL" : "all papers in order");
    // The exit status is 1 when any check failed, 0 when all passed, and 2 for a usage error.
    return failures ? 1 : 0;
}
