/* A front-end's use of an installed probelink: one LOG_control packet,
 * 55 F1 03 (close the command log; none is open), which the library answers
 * itself: result 0 and the reply 55 F1 00 00 0F.
 *   consumer [LIBRARY_DIR]
 * On Linux the program is linked with the library, and with LIBRARY_DIR it
 * checks that do_command came from the library there (the installed one, not
 * one of a build tree). On Windows it loads probelink.dll from its own
 * directory with LoadLibraryA. */
#ifndef _WIN32
#define _GNU_SOURCE /* dladdr */
#endif
#include <probelink/probelink.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#endif

static int failures = 0;

static void expect(int ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

int main(int argc, char** argv) {
    probelink_do_command_fn entry = NULL;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    HMODULE library = LoadLibraryA("probelink.dll");
    expect(library != NULL, "probelink.dll loads");
    if (library == NULL) return 1;
    *(FARPROC*)&entry = GetProcAddress(library, "do_command");
    expect(entry != NULL, "it exports do_command");
    if (entry == NULL) return 1;
#else
    entry = do_command;
    if (argc > 1) {
        Dl_info info;
        char from[PATH_MAX];
        char want[PATH_MAX];
        void* address;
        memcpy(&address, &entry, sizeof address); /* no function-to-object cast in ISO C */
        const int found = dladdr(address, &info) != 0 && info.dli_fname != NULL &&
                          realpath(info.dli_fname, from) != NULL && realpath(argv[1], want) != NULL;
        expect(found && strcmp(dirname(from), want) == 0, "do_command comes from the library in LIBRARY_DIR");
        if (found) printf("  do_command from %s\n", info.dli_fname);
    }
#endif

    unsigned char packet[8] = {0x55, 0xF1, 0x03};
    unsigned char reply[8] = {0};
    expect(entry(packet, reply) == PROBELINK_OK, "LOG_control gives 0");
    expect(memcmp(reply, "\x55\xF1\x00\x00\x0F", 5) == 0, "its reply is 55 F1 00 00 0F");

#ifdef _WIN32
    expect(FreeLibrary(library) != 0, "the library unloads");
#endif
    return failures == 0 ? 0 : 1;
}
