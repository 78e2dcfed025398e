/* Loads libprobelink.so as a Linux front-end does, looks up do_command and
 * calls it. Also proves that the public header compiles as C. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "probelink/probelink.h"

/* Runs one sequence of calls against a single loaded library and counts the outcomes. A failed
   check is printed and counted but does not stop the run, so one pass can show several failures.
   Only a library that does not load or a do_command that is not found ends it early, since nothing
   can be called after that. The exit status is 2 without a path argument, 1 after a failure and 0
   otherwise. */
static int checks = 0;
static int failures = 0;

static void expect(int ok, const char *what) {
    ++checks;
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    expect(library != NULL, "dlopen");
    if (library == NULL) return 1;

    /* ISO C defines no conversion from an object pointer to a function pointer, so the symbol is
       stored through a void** view of the variable. */
    probelink_do_command_fn do_command_ptr;
    *(void **)&do_command_ptr = dlsym(library, "do_command");
    expect(do_command_ptr != NULL, "dlsym(do_command)");
    expect(dlsym(library, "_ZN9probelink15compute_lengthsEPKhNS_13LengthContextERiS4_") == NULL,
           "internals stay hidden");
    if (do_command_ptr == NULL) return 1;

    unsigned char packet[64] = {0x01};
    unsigned char reply[64] = {0};
    expect(do_command_ptr(packet, reply) == PROBELINK_OK, "disconnect gives 0");

    memset(packet, 0, sizeof packet);
    packet[0] = 0x55;
    packet[1] = 0xF1;
    packet[2] = 0x02;
    expect(do_command_ptr(packet, reply) == PROBELINK_OK, "LOG_control gives 0");
    expect(memcmp(reply, "\x55\xF1\x00\x01\x0E", 5) == 0, "LOG_control reply 55 F1 00 01 0E");

    memset(packet, 0, sizeof packet);
    packet[0] = 0x55;
    packet[1] = 0x32;
    packet[7] = 0x80;
    expect(do_command_ptr(packet, reply) == PROBELINK_BAD_PACKET, "bad packet refused");

    memset(packet, 0, sizeof packet);
    strcpy((char *)packet + 1, "USB");
    /* The filler differs from the expected FF bytes, so the comparison below passes only if the
       call wrote the word itself. */
    memset(reply, 0xAA, 4);
    expect(do_command_ptr(packet, reply) == PROBELINK_FAILED, "USB connect fails without a driver");
    expect(memcmp(reply, "\xFF\xFF\xFF\xFF", 4) == 0, "connect result in the reply word");

    packet[0] = 0x01;
    expect(do_command_ptr(packet, NULL) == PROBELINK_OK, "disconnect gives 0");
    expect(dlclose(library) == 0, "dlclose");

    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
