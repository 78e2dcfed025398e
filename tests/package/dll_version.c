/* Reads the version resource of the DLL back with the version API, as
 * Windows Explorer and installers do, and checks it against the project's
 * version.
 *   dll_version DLL VERSION DESCRIPTION     (VERSION as MAJOR.MINOR.PATCH) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Loads the version resource into one heap block and checks three views of it: the binary fixed
   part, the translation table and the named strings. VerQueryValueA hands out pointers into that
   block, so it is freed only after the last check. A missing or unreadable resource ends the run
   at once with 1; later mismatches are counted and reported together, and bad arguments give 2. */
static int failures = 0;

static void expect(int ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

/* The value of a string of the U.S. English, Unicode block, or NULL. */
static const char* string_value(void* info, const char* name) {
    char path[128];
    char* value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    /* The returned text lies inside info and must not be used after it is freed. An empty value
       counts as missing. */
    if (!VerQueryValueA(info, path, (void**)&value, &length) || length == 0) return NULL;
    return value;
}

static void expect_string(void* info, const char* name, const char* want) {
    const char* got = string_value(info, name);
    char what[256];
    snprintf(what, sizeof what, "%s is \"%s\" (got \"%s\")", name, want, got ? got : "(none)");
    expect(got != NULL && strcmp(got, want) == 0, what);
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    unsigned major = 0, minor = 0, patch = 0;
    /* All three numbers must convert. sscanf ignores text after the third, but the string checks
       further down compare the argument whole. */
    if (sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) return 2;

    /* The API still takes this out parameter but only ever sets it to zero. */
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    expect(size > 0, "the DLL has a version resource");
    if (size == 0) return 1;
    void* info = malloc(size);
    if (info == NULL || !GetFileVersionInfoA(argv[1], 0, size, info)) {
        expect(0, "the version resource reads");
        return 1;
    }

    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    /* The length is tested before the structure is read, so a short block is never dereferenced. */
    const int has_fixed = VerQueryValueA(info, "\\", (void**)&fixed, &length) && length >= sizeof *fixed;
    expect(has_fixed && fixed->dwSignature == VS_FFI_SIGNATURE, "the fixed part is there");
    if (has_fixed) {
        /* Each DWORD packs two 16-bit parts, the higher one first: 2.1.3 gives ms 0x00020001 and
           ls 0x00030000. The fourth part of the file version is therefore expected to be 0. */
        const DWORD ms = major << 16 | minor, ls = patch << 16;
        expect(fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls, "the fixed file version");
        expect(fixed->dwProductVersionMS == ms && fixed->dwProductVersionLS == ls, "the fixed product version");
        expect(fixed->dwFileType == VFT_DLL, "the file type is a DLL");
    }

    struct {
        WORD language, code_page;
    }* translation = NULL;
    /* Only the first language and code page pair is checked. 0x409 with 1200 (0x4B0) is the same
       pair that names the 040904B0 string block. */
    const int has_translation = VerQueryValueA(info, "\\VarFileInfo\\Translation", (void**)&translation, &length) &&
                                length >= sizeof *translation;
    expect(has_translation && translation->language == 0x409 && translation->code_page == 1200,
           "the translation is U.S. English, Unicode");

    expect_string(info, "FileVersion", argv[2]);
    expect_string(info, "ProductVersion", argv[2]);
    expect_string(info, "ProductName", "probelink");
    expect_string(info, "OriginalFilename", "probelink.dll");
    expect_string(info, "FileDescription", argv[3]);

    free(info);
    return failures == 0 ? 0 : 1;
}
