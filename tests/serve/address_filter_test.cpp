// Who may talk to probelink-serve: the networks of --allow as they are
// written, the addresses each lets in, and --listen's forms.
#include "address_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace probelink::serve {
namespace {

// The dotted address in network order, as a socket tells a peer.
std::uint32_t on_the_wire(const std::string& dotted) {
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one. If parsing fails, the test is marked failed and the conversion
    // still runs.
    std::uint32_t host = 0;
    EXPECT_TRUE(parse_address(dotted, host)) << dotted;
    const unsigned char bytes[4] = {static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
                                    static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    std::uint32_t wire = 0;
    std::memcpy(&wire, bytes, sizeof wire);
    return wire;
}

TEST(AddressFilter, NetworksAreReadAsWrittenWithTheBitsPastThePrefixCleared) {
    struct Row {
        const char* text;
        const char* network;  // as network_text gives it back; null when refused
        const char* why;      // part of the reason for a refusal
    };
    const Row rows[] = {
        {"192.0.2.0/24", "192.0.2.0/24", nullptr},
        {"192.0.2.77/24", "192.0.2.0/24", nullptr},
        {"198.51.100.7", "198.51.100.7/32", nullptr},
        {"10.1.2.3/8", "10.0.0.0/8", nullptr},
        {"172.16.255.1/12", "172.16.0.0/12", nullptr},
        {"203.0.113.9/31", "203.0.113.8/31", nullptr},
        {"0.0.0.0/0", "0.0.0.0/0", nullptr},
        {"255.255.255.255/32", "255.255.255.255/32", nullptr},
        {"192.0.2.0/33", nullptr, "the prefix after / must be 0 to 32"},
        {"192.0.2.0/", nullptr, "the prefix after / must be 0 to 32"},
        {"192.0.2.0/-1", nullptr, "the prefix after / must be 0 to 32"},
        {"192.0.2.0/2x", nullptr, "the prefix after / must be 0 to 32"},
        {"192.0.2/24", nullptr, "is not a network"},
        {"192.0.2.256", nullptr, "is not a network"},
        {"192.0.2.1.5", nullptr, "is not a network"},
        {"192.0.2.0001", nullptr, "is not a network"},
        {"192.0.2.-1", nullptr, "is not a network"},
        {" 192.0.2.1", nullptr, "is not a network"},
        {"192..2.1", nullptr, "is not a network"},
        {"localhost", nullptr, "is not a network"},
        {"", nullptr, "is not a network"},
        {"/24", nullptr, "is not a network"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Network network;
        std::string why;
        const bool parsed = parse_network(row.text, network, why);
        EXPECT_EQ(parsed, row.network != nullptr) << why;
        if (row.network != nullptr) {
            EXPECT_EQ(network_text(network), row.network);
        } else {
            EXPECT_NE(why.find(row.why), std::string::npos) << why;
            // The reason must also quote the refused text exactly as given, including a leading
            // space or an empty string.
            EXPECT_NE(why.find(std::string("\"") + row.text + "\""), std::string::npos) << why;
        }
    }
}

TEST(AddressFilter, LoopbackAlwaysGetsInAndOtherAddressesOnlyInsideAnAllowedNetwork) {
    struct Row {
        std::vector<const char*> allowed;
        const char* address;
        bool allows;
    };
    const Row rows[] = {
        {{}, "127.0.0.1", true},
        {{}, "127.255.0.9", true},
        {{}, "126.255.255.255", false},
        {{}, "128.0.0.1", false},
        {{}, "192.0.2.1", false},
        {{}, "0.0.0.0", false},
        {{"192.0.2.0/24"}, "127.0.0.1", true},
        {{"192.0.2.0/24"}, "192.0.2.0", true},
        {{"192.0.2.0/24"}, "192.0.2.255", true},
        {{"192.0.2.0/24"}, "192.0.3.0", false},
        {{"192.0.2.0/24"}, "192.0.1.255", false},
        {{"10.0.0.0/8"}, "10.255.255.255", true},
        {{"10.0.0.0/8"}, "11.0.0.0", false},
        {{"172.16.0.0/12"}, "172.31.255.255", true},
        {{"172.16.0.0/12"}, "172.32.0.0", false},
        {{"198.51.100.7"}, "198.51.100.7", true},
        {{"198.51.100.7"}, "198.51.100.6", false},
        {{"203.0.113.8/31"}, "203.0.113.9", true},
        {{"203.0.113.8/31"}, "203.0.113.10", false},
        {{"192.0.2.0/24", "198.51.100.7"}, "198.51.100.7", true},
        {{"192.0.2.0/24", "198.51.100.7"}, "192.0.2.44", true},
        {{"192.0.2.0/24", "198.51.100.7"}, "198.51.100.8", false},
        {{"0.0.0.0/0"}, "8.8.4.4", true},
    };
    for (const Row& row : rows) {
        std::string allowed;
        AddressFilter filter;
        for (const char* text : row.allowed) {
            Network network;
            std::string why;
            // A network that did not parse would leave the filter without it and make the checks
            // below meaningless, so the test stops here.
            ASSERT_TRUE(parse_network(text, network, why)) << why;
            filter.allow(network);
            allowed += std::string(" ") + text;
        }
        SCOPED_TRACE(std::string(row.address) + " with --allow" + allowed);
        EXPECT_EQ(filter.allows(on_the_wire(row.address)), row.allows);
        EXPECT_EQ(filter.opens_beyond_loopback(), !row.allowed.empty());
    }
}

TEST(AddressFilter, AnAddressIsWrittenBackAsItCameOffTheWire) {
    for (const char* dotted : {"127.0.0.1", "192.0.2.200", "0.0.0.0", "255.255.255.255", "10.20.30.40"}) {
        EXPECT_EQ(address_text(on_the_wire(dotted)), dotted);
        EXPECT_EQ(is_loopback(on_the_wire(dotted)), std::string(dotted).rfind("127.", 0) == 0) << dotted;
    }
}

TEST(AddressFilter, ListenTakesAnAddressAndPortAPortAloneOrAnAddressAlone) {
    struct Row {
        const char* text;
        const char* host;  // null when refused
        std::uint16_t port;
        const char* why;
    };
    // Digits without a dot or colon are read as a port, which is why 65536 alone is refused for
    // its port and not for its address. Port 0 is accepted, and 65535 and 65536 mark the upper
    // limit.
    const Row rows[] = {
        {"127.0.0.1:7000", "127.0.0.1", 7000, nullptr},
        {"0.0.0.0:0", "0.0.0.0", 0, nullptr},
        {"7001", "127.0.0.1", 7001, nullptr},
        {"192.0.2.1", "192.0.2.1", 7700, nullptr},  // the port as it was
        {"192.0.2.1:65535", "192.0.2.1", 65535, nullptr},
        {"192.0.2.1:65536", nullptr, 0, "the port must be 0 to 65535"},
        {"65536", nullptr, 0, "the port must be 0 to 65535"},
        {"192.0.2.1:", nullptr, 0, "no port after the colon"},
        {"192.0.2.1:x", nullptr, 0, "the port must be 0 to 65535"},
        {"localhost:7000", nullptr, 0, "the address must be dotted"},
        {"192.0.2:7000", nullptr, 0, "the address must be dotted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string host = "127.0.0.1";
        std::uint16_t port = 7700;
        std::string why;
        const bool parsed = parse_listen(row.text, host, port, why);
        EXPECT_EQ(parsed, row.host != nullptr) << why;
        if (row.host != nullptr) {
            EXPECT_EQ(host, row.host);
            EXPECT_EQ(port, row.port);
        } else {
            // After a refusal only the reason is checked; the test does not settle what host and
            // port then hold.
            EXPECT_NE(why.find(row.why), std::string::npos) << why;
        }
    }
}

}  // namespace
}  // namespace probelink::serve
