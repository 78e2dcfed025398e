// The name of each length rule of the command table, as the generated files
// (the Python package's table, the Wireshark dissector) spell it.
#ifndef PROBELINK_TOOLS_LENGTH_RULE_NAME_H
#define PROBELINK_TOOLS_LENGTH_RULE_NAME_H

#include "packet/command_table.h"

namespace probelink {

// Maps a rule to a fixed string through a switch that has no default, so a compiler that checks
// enum switches can report a rule added without a case. The dissector generator writes the string
// twice, once where it defines the Lua function rules.<name> and again in each command row that
// refers to it. A name must therefore be a valid Lua identifier and differ from the others, or a
// later definition would replace an earlier one.
inline const char* length_rule_name(LengthRule r) {
    switch (r) {
        case LengthRule::none:
            return "none";
        case LengthRule::fixed:
            return "fixed";
        case LengthRule::cfg_fpga:
            return "cfg_fpga";
        case LengthRule::cfg_can:
            return "cfg_can";
        case LengthRule::multiple_target:
            return "multiple_target";
        case LengthRule::single_step:
            return "single_step";
        case LengthRule::read_register:
            return "read_register";
        case LengthRule::write_register:
            return "write_register";
        case LengthRule::read_memory:
            return "read_memory";
        case LengthRule::write_large_memory:
            return "write_large_memory";
        case LengthRule::read_large_memory:
            return "read_large_memory";
        case LengthRule::tag_ram:
            return "tag_ram";
        case LengthRule::download:
            return "download";
        case LengthRule::read_scatter_memory:
            return "read_scatter_memory";
        case LengthRule::write_scatter_memory:
            return "write_scatter_memory";
        case LengthRule::scatter_by_count:
            return "scatter_by_count";
        case LengthRule::outport:
            return "outport";
        case LengthRule::inport:
            return "inport";
    }
    // Reached only by a value that matches no case, such as an integer cast to the enum.
    return "none";
}

}  // namespace probelink

#endif
