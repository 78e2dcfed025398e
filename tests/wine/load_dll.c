/* Loads probelink.dll as a Windows front-end does, looks up do_command under
 * its plain name and calls it. Also proves that the public header compiles as
 * C. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "probelink/probelink.h"

static int checks = 0;
static int failures = 0;

static void expect(int ok, const char *what) {
    ++checks;
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    HMODULE dll = LoadLibraryA("probelink.dll");
    expect(dll != NULL, "LoadLibraryA(probelink.dll)");
    if (dll == NULL) return 1;

    probelink_do_command_fn do_command_ptr = (probelink_do_command_fn)(void *)GetProcAddress(dll, "do_command");
    expect(do_command_ptr != NULL, "GetProcAddress(do_command)");
    expect(GetProcAddress(dll, "_do_command") == NULL, "no decorated name");
    if (do_command_ptr == NULL) return 1;

    unsigned char packet[64] = {0x01};
    unsigned char reply[64] = {0};
    expect(do_command_ptr(packet, reply) == PROBELINK_OK, "disconnect gives 0");

    /* LOG_control with an unknown sub-command: answered by the library. */
    memset(packet, 0, sizeof packet);
    packet[0] = 0x55;
    packet[1] = 0xF1;
    packet[2] = 0x02;
    expect(do_command_ptr(packet, reply) == PROBELINK_OK, "LOG_control gives 0");
    expect(memcmp(reply, "\x55\xF1\x00\x01\x0E", 5) == 0, "LOG_control reply 55 F1 00 01 0E");

    /* A packet whose header asks for a negative reply length is refused. */
    memset(packet, 0, sizeof packet);
    packet[0] = 0x55;
    packet[1] = 0x32;
    packet[7] = 0x80;
    expect(do_command_ptr(packet, reply) == PROBELINK_BAD_PACKET, "bad packet refused");

    /* A serial connect to a port that does not exist fails with -1 and says
     * so in the reply word; the command after it finds no port. */
    memset(packet, 0, sizeof packet);
    strcpy((char *)packet + 1, "COM9,9600");
    memset(reply, 0xAA, 4);
    expect(do_command_ptr(packet, reply) == PROBELINK_FAILED, "serial connect fails");
    expect(memcmp(reply, "\xFF\xFF\xFF\xFF", 4) == 0, "connect result in the reply word");
    memset(packet, 0, sizeof packet);
    packet[0] = 0x55;
    packet[1] = 0x01;
    expect(do_command_ptr(packet, reply) == PROBELINK_NO_PORT, "command without a port gives 1");
    expect(packet[3] == 0x1B, "failed send marks byte 3");

    packet[0] = 0x01;
    expect(do_command_ptr(packet, NULL) == PROBELINK_OK, "disconnect gives 0");
    expect(FreeLibrary(dll) != 0, "FreeLibrary");

    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
