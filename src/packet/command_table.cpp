/*
 * Keeps one constant row per command code, giving its name, its length rule and the numbers that
 * go with them, and hands the rows out either all together or singly by code. The single lookup is
 * a binary search, so it depends on the rows standing in ascending code order, which is checked at
 * compile time. Nothing here changes at run time: both functions need no set-up call and no lock,
 * and the span and row pointers they return stay valid until the program ends.
 */
#include "packet/command_table.h"

#include <algorithm>
#include <array>

namespace probelink {
namespace {

using R = LengthRule;

// The array size is written out and must grow with each row added, or the table does not compile.
// The rows 0x00, 0x04 and 0x71 have a null name, so code that prints or compares names must check
// for that first.
constexpr std::array<CommandInfo, 37> table{{
    {0x00, nullptr, R::fixed, 3, 5, 0, 0, 0, 0},
    {0x01, "get_version", R::fixed, 3, 15, 0, 0, 3, 15},
    {0x02, "cfg_fpga", R::cfg_fpga, 5, 5, 0, 0, 5, 5},
    {0x03, "cfg_can", R::cfg_can, 6, 5, 0, 0, 5, 5},
    {0x04, nullptr, R::fixed, 11, 13, 0, 0, 0, 0},
    {0x10, "initialize_target", R::fixed, 6, 5, 0, 0, 6, 5},
    {0x11, "set_speed", R::fixed, 5, 5, 0, 0, 5, 5},
    {0x15, "set_control_flags", R::fixed, 5, 5, 0, 0, 5, 5},
    {0x1A, "initialize_Multiple_Target", R::multiple_target, 5, 5, 0, 0, 45, 5},
    {0x1F, "Set_Device_bypass_Info", R::fixed, 7, 5, 0, 0, 15, 5},
    {0x20, "run_target_from_pc", R::fixed, 3, 5, 0, 0, 3, 5},
    {0x22, "stop_target", R::fixed, 3, 5, 0, 0, 3, 5},
    {0x24, "reset_and_halt", R::fixed, 3, 5, 0, 0, 3, 5},
    {0x25, "single_step", R::single_step, 3, 5, 0, 0, 5, 5},
    {0x30, "read_register", R::read_register, 8, 10, 0, 0, 7, 21},
    {0x31, "write_register", R::write_register, 7, 5, 0, 0, 21, 5},
    {0x32, "read_memory", R::read_memory, 9, 6, 0, 0, 9, 21},
    {0x40, "write_large_memory", R::write_large_memory, 12, 9, 0, 0, 21, 9},
    {0x41, "read_large_memory", R::read_large_memory, 11, 11, 0, 0, 11, 21},
    {0x71, nullptr, R::fixed, 4, 6, 0, 0, 0, 0},
    {0xD0, "Read CP Register", R::fixed, 19, 9, 0, 0, 19, 9},
    {0xD1, "Write CP Register", R::fixed, 23, 5, 0, 0, 23, 5},
    {0xD2, "Read PA TAG RAM", R::tag_ram, 9, 9, 0, 0, 9, 9},
    {0xD3, "Download application", R::download, 13, 6, 0, 0, 20, 6},
    {0xD4, "F/W Setup", R::download, 13, 6, 0, 0, 13, 6},
    {0xD5, "Cach Clean Code Address", R::fixed, 11, 5, 0, 0, 11, 5},
    {0xD6, "Target connect", R::fixed, 8, 1000, 0, 0, 8, 20},
    {0xD7, "Read Scatter Memory", R::read_scatter_memory, 11, 9, 12, 0, 11, 9},
    {0xD8, "Write Scatter Memory", R::write_scatter_memory, 10, 5, 12, 0, 10, 5},
    {0xD9, "Read Scatter register", R::scatter_by_count, 7, 9, 2, 4, 7, 9},
    {0xDA, "Write Scatter register", R::scatter_by_count, 6, 5, 6, 0, 7, 5},
    {0xDB, "Read Scatter CP registers", R::scatter_by_count, 7, 9, 16, 4, 7, 9},
    {0xDC, "Write Scatter CP registers", R::scatter_by_count, 6, 5, 20, 0, 7, 5},
    {0xDE, "Outport to port", R::outport, 14, 5, 0, 0, 14, 5},
    {0xDF, "Inport from port", R::inport, 14, 5, 0, 0, 14, 5},
    {0xF0, "set_connect", R::fixed, 7, 5, 0, 0, 7, 5},
    {0xF1, "LOG_control", R::none, 0, 0, 0, 0, 4, 5},
}};

// A row put in the wrong place stops the build here instead of making lookups miss. Equal
// neighbours pass this check; the search would then find only the first of them.
static_assert(std::is_sorted(table.begin(), table.end(),
                             [](const CommandInfo& a, const CommandInfo& b) { return a.code < b.code; }));

}  // namespace

std::span<const CommandInfo> command_table() { return table; }

// Returns null for a code without a row.
const CommandInfo* find_command(std::uint8_t code) {
    auto it = std::lower_bound(table.begin(), table.end(), code,
                               [](const CommandInfo& row, std::uint8_t c) { return row.code < c; });
    // The search gives the first row not below the code, which need not be a match: 0x05 lands on
    // 0x10 and yields null. For 0xF2 it gives the end, so that test must come before the row is
    // read.
    return it != table.end() && it->code == code ? &*it : nullptr;
}

}  // namespace probelink
