/*
 * probelink: the link between a debugger front-end and a hardware debug probe.
 *
 * The library has one entry point, do_command. The front-end builds every
 * packet; the library opens and closes the link, works out from the packet's
 * header how many bytes to send and how many reply bytes to expect, moves
 * them, and waits for the reply within fixed limits.
 *
 * Packets, sorted by their first byte:
 *   0x00          connect; from byte 1 a NUL-terminated connect text (below)
 *   0x01          disconnect
 *   0x55 to 0x64  a probe packet: byte 1 is the command code; its lengths come
 *                 from the packet's header (command 0xF1 is answered locally)
 *   anything else a command packet without a length rule: 2048 bytes are sent
 *                 and a 5-byte reply is awaited
 *
 * Connect texts (case-sensitive):
 *   "COMn,BAUD"   serial port n at BAUD baud (strtoul base 0: "0x" hex, a
 *                 leading 0 octal), 8 data bits, no parity, one stop bit, no
 *                 flow control. n is the one character at index 3 (its code
 *                 minus '0': "COMA" is port 17), the next character is a
 *                 separator and BAUD follows it; when index 3 and 4 are both
 *                 digits, n is the whole run of digits from index 3 and the
 *                 separator is the character after the run ("COM12,9600";
 *                 "COM123" is port 123 with baud 0). No BAUD gives 0, which
 *                 leaves the port's rate as it was. Linux: COMn is
 *                 /dev/ttyS(n-1) unless the environment variable
 *                 PROBELINK_COMn names another device. The connect writes
 *                 0x1B and returns 2 s later; the disconnect writes 0x01.
 *   "USB"         USB through the probe maker's driver; "USB=QIRA" for the
 *                 other driver variant (hands 1 to the driver's
 *                 IsUsbConnected; anything else after "USB" hands 0)
 *   anything else TCP: the first two characters are skipped and the rest is the
 *                 probe's host name or dotted IPv4 address, with ":PORT" after
 *                 it for a port other than the probe's 700 (decimal, 1 to
 *                 65535; a port that does not parse fails the connect)
 *
 * After every connect, send "get_version" (55 01 00) first: the library takes
 * the probe's major version from its reply, and the lengths of later packets
 * depend on it ("single_step", "Download application", "F/W Setup": a
 * download block of 4 bytes goes out as 17 bytes before it and as 20 after a
 * reply of version 2).
 *
 * There is one link per process and no handle: a connect closes the link
 * that is open before it opens its own, and a disconnect closes whichever is
 * open.
 *
 * Calls are made from one thread at a time; that is the caller's duty, since
 * the library takes no lock around a call. Two calls at once share one link
 * state, one request copy and one reply stream: they may take each other's
 * replies, tear a packet on the link, or leave the link state torn. Calls
 * from different threads one after another are fine.
 *
 * Buffers: the packet holds at least its send length and at least 8 bytes.
 * The library writes into it only when a send fails: byte 3 becomes 0x1B.
 * The reply buffer holds at least the command's reply length and at least 8
 * bytes; PROBELINK_MAX_REPLY_LENGTH bytes always suffice. Every command's
 * send and reply length is in the README's table of commands (made from the
 * library's own table). The reply pointer may be null for a connect and for
 * a disconnect, and for nothing else: a connect with a reply buffer gets the
 * connect result in its bytes 0 to 3, little-endian; a disconnect writes no
 * reply; LOG_control and every exchange write into the reply buffer. The
 * library keeps no pointer to either buffer after the call returns.
 *
 * The reply to "get_version" carries the probe's version in bytes 4 to 7:
 * byte 4 the major, byte 5 the minor, byte 6 the patch number (each a signed
 * byte). The library keeps it, whatever the result, until the next
 * "get_version" reply; neither a connect nor a disconnect clears it.
 *
 * Waits, all fixed (nothing sets them):
 *   reply          3 s on TCP, 6 s on serial and USB, counted from the start
 *                  of the read; on TCP times 2, 4 or 8 after an
 *                  "initialize_Multiple_Target" (55 1A n ...) of n = 6, 7 or 8
 *                  that succeeded, until the next connect
 *   long wait      up to 60 s for "Target connect" (0xD6) and for "F/W Setup"
 *                  (0xD4) with byte 6 0xAA
 *   TCP connect    at most 6 to 7 s; on Windows, Escape cancels it
 *   TCP send       at most 10 s for a probe that stops reading
 *   serial connect writes 0x1B and returns 2 s later (the probe settles)
 *   serial service on probes of major version 2 or more, "set_connect" is
 *                  preceded by a service line, a 1 s pause and its echo's read
 *   USB send       at most 3 s for the driver to take the request
 *   disconnect     at once; on USB at most 500 ms for a driver read to end
 *
 * While a link is open the library runs one thread of its own, started by
 * the connect and joined by the disconnect: it reads the link into a
 * 4096-byte ring (and, on USB, makes every driver call), from which each
 * call takes its reply. It never calls into the front-end.
 *
 * Files beside the library: "kestrova.ini" (section Debug, key CommTimeout)
 * is read at every TCP and serial connect and written back at every
 * disconnect, its other keys kept; its value changes nothing in what the
 * library does. "pp.log" is the command log (LOG_control: 55 F1 01 opens it
 * afresh, emptying what it held; 55 F1 03 closes it). LOG_control always
 * gives 0 and answers 55 F1 00 S C, C the check byte; its status byte S is
 * 0x00 when the log was opened or closed, 0xFF when pp.log could not be
 * opened (or closing it failed), 0x01 for a sub-command other than 1 and 3.
 *
 * USB: the driver library, "usbbrix_9.dll" (Windows 6 and later),
 * "usbbrix.dll" (Windows 5 and earlier) or "libusbbrix.so", is loaded at every
 * USB connect by a full path and never from the current directory: the path
 * in the environment variable PROBELINK_USB_DRIVER alone when it is set, else
 * the folder of this library, then (Windows) the program's folder and the
 * system folder or (elsewhere) the system's library search. A driver that
 * cannot be loaded shows "Can not load usb driver" (a message box on
 * Windows, a line on standard error elsewhere) and the connect fails. A
 * disconnect waits at most 500 ms for a driver read to end; a read that does
 * not end keeps the driver, and this library, in use until the process ends.
 *
 * Windows: the DLL needs Windows Vista (6.0) or later; "usbbrix.dll" is
 * taken only where the system reports a major version of 5 or less (a
 * front-end in a compatibility mode). While a TCP connect waits, it hands
 * the calling thread's messages on: a WM_QUIT taken then is posted again
 * when the connect returns, and a call into do_command from a window
 * procedure during the connect leaves the link being made alone: a connect
 * gives its kind's failure code, a disconnect 0 (doing nothing), any other
 * packet PROBELINK_NO_REPLY with byte 3 set to 0x1B (not sent).
 *
 * On Windows the front-end starts WinSock (WSAStartup) before its first TCP
 * connect; the library never starts or stops it, and a TCP connect without
 * it gives PROBELINK_TCP_CONNECT_FAILED at once.
 *
 * A result of 0 comes with the reply to that very request: a reply that
 * comes after its wait, or the rest of one, is dropped when it arrives. The
 * reply to a probe packet with a length rule must begin with a frame marker
 * and the request's command code; bytes ahead of it that are no frame marker
 * are dropped as stray, and a frame marker with another code gives
 * PROBELINK_NO_REPLY.
 */
#ifndef PROBELINK_PROBELINK_H
#define PROBELINK_PROBELINK_H

#include <stdint.h>

#if defined(_WIN32)
#define PROBELINK_CALL __cdecl
#else
#define PROBELINK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of do_command. */
/* Success; every disconnect; every LOG_control. */
#define PROBELINK_OK 0
/* The TCP connect failed. */
#define PROBELINK_TCP_CONNECT_FAILED 0x801F
/* The serial or USB connect failed (serial: no such port, or held by another
 * open); a USB request was not taken in 3 s; the serial service gave no echo. */
#define PROBELINK_FAILED (-1)
/* The TCP link is down, or could not take the whole packet (the link is then taken down); or the reply did not
 * arrive in full in its wait, or the link failed while it was awaited, or what came answers another request. */
#define PROBELINK_NO_REPLY (-88)
/* The serial link holds no port (after a failed connect or a disconnect). */
#define PROBELINK_NO_PORT 1
/* Refused: the header asks for lengths outside the bounds below; nothing was sent. */
#define PROBELINK_BAD_PACKET (-89)

/* Bounds on the lengths that a probe packet's header may ask for. The longest
 * real packet is a 65535-byte "Download application" block with its 16-byte
 * header; the longest real reply is a 65535-byte "read_large_memory" with its
 * 11 bytes of frame. Lengths of 0 or less are refused too.
 *
 * Some commands carry a count in one signed byte; a byte of 0x80 or more is
 * no real command of theirs and is refused, whatever length it would give:
 *   0x1A "initialize_Multiple_Target"  byte 5 (so at most 132 bytes are sent)
 *   0x30 "read_register"               bytes 3 and 5 (a reply of at most 518)
 *   0x31 "write_register"              byte 4 (at most 134 bytes are sent)
 *   0x32 "read_memory"                 byte 7 (a reply of at most 133)
 * Counts of two or four bytes (scatter lists, port blocks, large memory,
 * downloads) are bounded by the two limits above alone. */
#define PROBELINK_MAX_SEND_LENGTH 65551
#define PROBELINK_MAX_REPLY_LENGTH 65546

/* Link kinds, as chosen by the connect text: the library's own numbering of
 * its links, for a front-end that keeps the kind it chose (in its settings,
 * in its own log). No call takes or returns them: the connect text alone
 * chooses the link. */
/* TCP to port 700 of the probe's host. */
#define PROBELINK_LINK_TCP 0
/* A serial COM port. */
#define PROBELINK_LINK_SERIAL 1
/* USB through the probe maker's driver library. */
#define PROBELINK_LINK_USB 2

/* Sends one packet and waits for its reply, or connects, or disconnects. */
int32_t PROBELINK_CALL do_command(unsigned char* packet, unsigned char* reply);

/* The type of do_command, for front-ends that look it up at run time. */
typedef int32_t(PROBELINK_CALL* probelink_do_command_fn)(unsigned char* packet, unsigned char* reply);

#ifdef __cplusplus
}
#endif

#endif /* PROBELINK_PROBELINK_H */
