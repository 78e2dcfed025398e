#include "front_end.h"

#include <cctype>
#include <filesystem>
#include <sstream>

#include "links/usb.h"
#include "platform/dynamic_library.h"
#include "probelink/probelink.h"

namespace probelink::cli {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hex_line(const std::string& line) {
    bool digit = false;
    for (char c : line) {
        if (hex_value(c) >= 0) {
            digit = true;
        } else if (c != ' ' && c != ':' && c != '\t' && c != '\r') {
            return false;
        }
    }
    return digit;
}

}  // namespace

std::optional<Bytes> parse_hex(const std::string& text, std::string& why) {
    Bytes bytes;
    int high = -1;
    for (char c : text) {
        const int v = hex_value(c);
        if (v < 0) {
            if (c == ' ' || c == ':' || c == '\t' || c == '\r') continue;
            why = std::string("'") + c + "' is not a hex digit";
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        why = "an odd number of hex digits";
        return std::nullopt;
    }
    if (bytes.empty()) {
        why = "no bytes";
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::vector<Bytes>> parse_script(const std::string& text, std::string& why) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    bool is_log = false;
    for (const std::string& line : lines) {
        if (!line.empty() && line[0] != '#' && !is_hex_line(line)) is_log = true;
    }

    std::vector<Bytes> packets;
    bool want_request = !is_log;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line[0] == '#') continue;
        if (!is_hex_line(line)) {
            want_request = true;  // a record's name (or the serial link's trace line)
            continue;
        }
        if (!want_request) continue;  // a reply line of the log
        auto packet = parse_hex(line, why);
        if (!packet) {
            why = "line " + std::to_string(i + 1) + ": " + why;
            return std::nullopt;
        }
        packets.push_back(*packet);
        if (is_log) want_request = false;
    }
    return packets;
}

std::string result_name(std::int32_t result) {
    switch (result) {
        case PROBELINK_OK:
            return "ok";
        case PROBELINK_TCP_CONNECT_FAILED:
            return "TCP connect failed";
        case PROBELINK_FAILED:
            return "failed";
        case PROBELINK_NO_REPLY:
            return "reply timed out or link down";
        case PROBELINK_NO_PORT:
            return "no serial port";
        case PROBELINK_BAD_PACKET:
            return "packet refused";
        default:
            return "result " + std::to_string(result);
    }
}

std::string usb_driver_report(const std::string& library_path) {
    std::error_code ignored;
    const std::string library = std::filesystem::absolute(library_path, ignored).string();
    const UsbDriverSearch search = search_usb_driver(folder_of(library));
    std::string text = "the USB driver " + usb_driver_file() + " was looked for in this order:\n";
    int n = 0;
    for (const UsbDriverLook& look : search.looks) {
        text += "  " + std::to_string(++n) + ". " + look.place + ": " + look.path + ": " +
                (look.failure.empty() ? "loaded" : look.failure) + "\n";
    }
    if (search.library != nullptr) {
        for (const char* name : {"IsUsbConnected", "Write_USB", "Read_USB", "Close_USB"}) {
            if (library_symbol(search.library, name) == nullptr) text += "  it has no " + std::string(name) + "\n";
        }
        text += "  the driver loads, but it did not report the probe (IsUsbConnected)\n";
        library_unload(search.library);
    }
    return text;
}

}  // namespace probelink::cli
