/* Loads the built library as a front-end does (LoadLibraryA on Windows,
 * dlopen elsewhere), looks up do_command under its plain name and calls it.
 * Also proves that the public header compiles as C.
 *   load_library PATH */
#include <stdio.h>
#include <string.h>

#include "probelink/probelink.h"

#ifdef _WIN32
#include <windows.h>
static void* load(const char* path) { return (void*)LoadLibraryA(path); }
static void* symbol(void* library, const char* name) { return (void*)GetProcAddress((HMODULE)library, name); }
static int unload(void* library) { return FreeLibrary((HMODULE)library) ? 0 : 1; }
static const char* hidden = "_do_command"; /* no decorated name */
#else
#include <dlfcn.h>
static void* load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* symbol(void* library, const char* name) { return dlsym(library, name); }
static int unload(void* library) { return dlclose(library); }
static const char* hidden = "_ZN9probelink15compute_lengthsEPKhNS_13LengthContextERiS4_"; /* internals stay hidden */
#endif

static int checks = 0;
static int failures = 0;

static void expect(int ok, const char* what) {
    ++checks;
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* library = load(argv[1]);
    expect(library != NULL, "the library loads");
    if (library == NULL) return 1;

    probelink_do_command_fn entry;
    *(void**)&entry = symbol(library, "do_command");
    expect(entry != NULL, "do_command is exported under its plain name");
    expect(symbol(library, hidden) == NULL, "nothing else is");
    if (entry == NULL) return 1;

    unsigned char packet[64] = {0x01};
    unsigned char reply[64] = {0};
    expect(entry(packet, reply) == PROBELINK_OK, "disconnect gives 0");

    /* LOG_control with an unknown sub-command: answered by the library. */
    memset(packet, 0, sizeof packet);
    packet[0] = 0x55;
    packet[1] = 0xF1;
    packet[2] = 0x02;
    expect(entry(packet, reply) == PROBELINK_OK, "LOG_control gives 0");
    expect(memcmp(reply, "\x55\xF1\x00\x01\x0E", 5) == 0, "LOG_control reply 55 F1 00 01 0E");

    /* A packet whose header asks for a negative reply length is refused. */
    memset(packet, 0, sizeof packet);
    packet[0] = 0x55;
    packet[1] = 0x32;
    packet[7] = 0x80;
    expect(entry(packet, reply) == PROBELINK_BAD_PACKET, "bad packet refused");

    /* A USB connect without a driver fails with -1 and says so in the reply
     * word; the command after it fails and marks its packet. */
    memset(packet, 0, sizeof packet);
    strcpy((char*)packet + 1, "USB");
    memset(reply, 0xAA, 4);
    expect(entry(packet, reply) == PROBELINK_FAILED, "USB connect fails");
    expect(memcmp(reply, "\xFF\xFF\xFF\xFF", 4) == 0, "connect result in the reply word");
    memset(packet, 0, sizeof packet);
    packet[0] = 0x55;
    packet[1] = 0x01;
    expect(entry(packet, reply) == PROBELINK_FAILED, "command without a link fails");
    expect(packet[3] == 0x1B, "failed send marks byte 3");

    packet[0] = 0x01;
    expect(entry(packet, NULL) == PROBELINK_OK, "disconnect gives 0");
    expect(unload(library) == 0, "the library unloads");

    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
