// Writes the Wireshark dissector of the probe protocol (a Lua plugin) from the
// library's own command table, at build time, so that the dissector never
// drifts from the library: every row's name and lengths come from the table,
// and every length rule has its formula here (the switch below covers every
// rule; the build turns a missing one into an error).
//   generate_dissector BODY.lua OUTPUT.lua
// BODY.lua is the fixed part (the framing and the display), written after
// the generated table.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "length_rule_name.h"
#include "packet/command_table.h"
#include "packet/packet.h"

namespace {

using probelink::LengthRule;


// The body of the Lua function rules.<name>(row, b, major): b(i) is header
// byte i (0 where it has not come), `major` the probe's major version
// (signed). It returns send, reply, or nil for a header the rules refuse.
// The same formulas as compute_lengths.
const char* rule_body(LengthRule r) {
    switch (r) {
        case LengthRule::none:
            return "return nil";
        case LengthRule::fixed:
            return "return row.send, row.reply";
        case LengthRule::cfg_fpga:
            return "return be16(b, 2) + row.send, row.reply";
        case LengthRule::cfg_can:
            return "return be16(b, 3) + row.send, row.reply";
        case LengthRule::multiple_target:
            return "if s8(b, 5) < 0 then return nil end\n    return s8(b, 5) + row.send, row.reply";
        case LengthRule::single_step:
            return "if major < 2 then return 3, row.reply end\n    return 5, row.reply";
        case LengthRule::read_register:
            return "if s8(b, 3) < 0 or s8(b, 5) < 0 then return nil end\n"
                   "    return row.send, 4 * (s8(b, 3) - s8(b, 5)) + row.reply";
        case LengthRule::write_register:
            return "if s8(b, 4) < 0 then return nil end\n    return s8(b, 4) + row.send, row.reply";
        case LengthRule::read_memory:
            return "if s8(b, 7) < 0 then return nil end\n    return row.send, s8(b, 7) + row.reply";
        case LengthRule::write_large_memory:
            return "return be16(b, 9) + row.send, row.reply";
        case LengthRule::read_large_memory:
            return "return row.send, be16(b, 8) + row.reply";
        case LengthRule::tag_ram:
            return "return row.send, be16(b, 6) + row.reply";
        case LengthRule::download:
            return "local extra = 0\n"
                   "    if major >= 2 or usb_link() then extra = 3 end\n"
                   "    return be16(b, 11) + row.send + extra, row.reply";
        case LengthRule::read_scatter_memory:
            return "local n = be32(b, 2)\n"
                   "    local entries = row.send_per_entry * n\n"
                   "    if entries + row.send > max_send then return nil end\n"
                   "    return entries + row.send, entry_lengths(b, n, row.reply, max_reply)";
        case LengthRule::write_scatter_memory:
            return "local n = be32(b, 2)\n"
                   "    local entries = row.send_per_entry * n\n"
                   "    if entries + row.send > max_send then return nil end\n"
                   "    return entry_lengths(b, n, entries + row.send, max_send), row.reply";
        case LengthRule::scatter_by_count:
            return "local n = be32(b, 2)\n"
                   "    return row.send_per_entry * n + row.send, row.reply_per_entry * n + row.reply";
        case LengthRule::outport:
            return "local m = be16(b, 6) * b(8)\n"
                   "    if m + row.send > max_send then return nil end\n"
                   "    return m + row.send + 9 * be16(b, 9 + m) + 9 * be16(b, 11 + m), row.reply";
        case LengthRule::inport:
            return "return row.send + 9 * be16(b, 9) + 9 * be16(b, 11), be16(b, 6) * b(8) + row.reply";
    }
    return "return nil";
}

std::string lua_string(const char* text) {
    std::string s = "\"";
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '"' || *p == '\\') s += '\\';
        s += *p;
    }
    return s + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: generate_dissector BODY.lua OUTPUT.lua\n";
        return 2;
    }
    std::ifstream body(argv[1], std::ios::binary);
    std::ostringstream body_text;
    body_text << body.rdbuf();
    if (!body || body_text.str().empty()) {
        std::cerr << "generate_dissector: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream out;
    out << "-- probelink: the probe protocol, for Wireshark and tshark.\n"
           "-- Generated from the command table of the probelink library; do not edit.\n"
           "-- Put this file in Wireshark's personal plugins folder (see README), or\n"
           "-- load it with: tshark -X lua_script:probelink.lua\n\n";
    out << "local max_send = " << probelink::max_send_length << "\n";
    out << "local max_reply = " << probelink::max_reply_length << "\n\n";
    out << "local be16, be32, s8, entry_lengths, usb_link  -- defined below, before use\n\n";
    out << "local rules = {}\n";
    std::set<LengthRule> seen;
    for (const probelink::CommandInfo& row : probelink::command_table()) {
        if (!seen.insert(row.rule).second) continue;
        out << "rules." << probelink::length_rule_name(row.rule) << " = function(row, b, major)\n    " << rule_body(row.rule)
            << "\nend\n";
    }
    out << "\n-- code = { name, rule, send, reply, send_per_entry, reply_per_entry }\n";
    out << "local commands = {\n";
    for (const probelink::CommandInfo& row : probelink::command_table()) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", row.code);
        std::string name;
        if (row.name != nullptr) {
            name = lua_string(row.name);
        } else {
            char unnamed[24];
            std::snprintf(unnamed, sizeof unnamed, "\"command 0x%02X\"", row.code);
            name = unnamed;
        }
        out << "    [" << code << "] = { name = " << name << ", rule = rules." << probelink::length_rule_name(row.rule)
            << ", send = " << row.send << ", reply = " << row.reply << ", send_per_entry = " << row.send_per_entry
            << ", reply_per_entry = " << row.reply_per_entry << " },\n";
    }
    out << "}\n\n";
    out << "local download_application = 0x" << std::hex << static_cast<int>(probelink::command::download_application)
        << "\n";
    out << "local get_version = 0x" << static_cast<int>(probelink::command::get_version) << std::dec << "\n\n";
    out << body_text.str();

    std::ofstream file(argv[2], std::ios::binary);
    file << out.str();
    if (!file.flush()) {
        std::cerr << "generate_dissector: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
