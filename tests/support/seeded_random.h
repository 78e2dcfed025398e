// A small generator (xorshift) of the tests' own, so that a seed gives the
// same sequence with every standard library.
#pragma once

#include <cstdint>

namespace probelink::testing {

class SeededRandom {
public:
    // The starting state is seed * multiplier + offset (not 0), which each
    // program picks, so that one seed gives each program a sequence of its
    // own.
    SeededRandom(std::uint64_t seed, std::uint64_t multiplier, std::uint64_t offset)
        : state_(seed * multiplier + offset) {}
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::uint32_t>(state_ >> 16);
    }
    // In [from, to].
    int in(int from, int to) { return from + static_cast<int>(next() % static_cast<std::uint32_t>(to - from + 1)); }
    bool percent(int p) { return in(0, 99) < p; }

private:
    std::uint64_t state_;
};

}  // namespace probelink::testing
