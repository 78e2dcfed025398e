// probelink-serve's status page: the JSON of a snapshot, and the server
// answering over a real loopback socket.
#include "status_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serve_time.h"

using nlohmann::json;
using namespace probelink::serve;

namespace {

constexpr std::int64_t t0 = 1798202400000;  // 2026-12-25 12:40:00 UTC

// Each time here is an offset from the fixed t0 instead of the clock, so the ages and durations
// derived from this snapshot can be compared exactly, and two calls give equal snapshots.
ServeStatus filled() {
    ServeStatus s;
    s.service = "usb";
    s.listen = "127.0.0.1:19020";
    s.token_required = true;
    s.allowed = {"192.0.2.0/24"};
    s.driver_path = "/opt/probe/libdriver.so";
    s.driver_problem = "";
    s.driver_loaded = true;
    s.probe_reported = 1;
    s.held = true;
    s.holder = {"127.0.0.1:50001", "bench-1 probelink (pid 77)", t0 - 65000};
    s.waiters = {{"127.0.0.1:50002", "second", t0 - 3000}, {"192.0.2.9:40000", "third", t0 - 1000}};
    s.leases = 4;
    s.exchanges = 1234;
    s.bytes_out = 56789;
    s.bytes_in = 98765;
    s.connections = 9;
    s.refused = 2;
    // The vector starts with a zero for each bucket, so the three set below are the non-zero ones;
    // 5 + 20 + 5 adds up to the 30 exchanges given here.
    CommandLatency read{"ReadMemory", 30, std::vector<std::uint64_t>(latency_buckets, 0)};
    read.counts[0] = 5;
    read.counts[3] = 20;
    read.counts[latency_buckets - 1] = 5;
    s.latency = {read, {"0x7f", 1, {1}}};  // a short counts list: the rest are zero
    s.last_errors = {"2026-12-25 12:39:00 UTC driver write failed", "2026-12-25 12:39:30 UTC read gave 0"};
    s.now_ms = t0;
    s.started_ms = t0 - 3600000;
    return s;
}

}  // namespace

TEST(StatusJson, CarriesEveryFieldOfTheSnapshot) {
    const json j = json::parse(status_json(filled()));
    EXPECT_EQ(j["service"], "usb");
    EXPECT_EQ(j["listen"], "127.0.0.1:19020");
    EXPECT_EQ(j["token_required"], true);
    EXPECT_EQ(j["allowed"], json({"192.0.2.0/24"}));
    // The snapshot holds probe_reported as the number 1, and the JSON must turn it into a boolean.
    EXPECT_EQ(j["driver"],
              json({{"path", "/opt/probe/libdriver.so"}, {"problem", ""}, {"loaded", true}, {"probe_reported", true}}));
    EXPECT_EQ(j["held"], true);
    // for_ms is not in the snapshot: it is now_ms less since_ms, here t0 - (t0 - 65000) = 65000.
    EXPECT_EQ(j["holder"], json({{"address", "127.0.0.1:50001"},
                                 {"name", "bench-1 probelink (pid 77)"},
                                 {"since_ms", t0 - 65000},
                                 {"since", time_text(t0 - 65000)},
                                 {"for_ms", 65000}}));
    ASSERT_EQ(j["waiters"].size(), 2u);
    EXPECT_EQ(j["waiters"][0]["address"], "127.0.0.1:50002");
    EXPECT_EQ(j["waiters"][0]["for_ms"], 3000);
    EXPECT_EQ(j["waiters"][1]["name"], "third");
    // One second before t0, so the text must fall back to the minute before: 12:39:59.
    EXPECT_EQ(j["waiters"][1]["since"], "2026-12-25 12:39:59 UTC");
    EXPECT_EQ(j["leases"], 4);
    EXPECT_EQ(j["exchanges"], 1234);
    EXPECT_EQ(j["bytes_out"], 56789);
    EXPECT_EQ(j["bytes_in"], 98765);
    EXPECT_EQ(j["connections"], 9);
    EXPECT_EQ(j["refused"], 2);
    EXPECT_EQ(j["last_errors"], json(filled().last_errors));
    EXPECT_EQ(j["now_ms"], t0);
    EXPECT_EQ(j["now"], "2026-12-25 12:40:00 UTC");
    EXPECT_EQ(j["started_ms"], t0 - 3600000);
    EXPECT_EQ(j["started"], "2026-12-25 11:40:00 UTC");
    // now_ms less started_ms, one hour.
    EXPECT_EQ(j["up_ms"], 3600000);

    // The histogram: every bucket with its edges in µs, the last open above.
    const json edges = {50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, nullptr};
    // Eleven finite edges and a null make twelve entries, one upper edge for each bucket. Bucket i
    // runs from edge i - 1 (0 for the first) up to but not including edge i.
    EXPECT_EQ(j["latency_bucket_edges_us"], edges);
    ASSERT_EQ(j["latency"].size(), 2u);
    const json& read = j["latency"][0];
    EXPECT_EQ(read["command"], "ReadMemory");
    EXPECT_EQ(read["exchanges"], 30);
    ASSERT_EQ(read["buckets"].size(), latency_buckets);
    EXPECT_EQ(read["buckets"][0], json({{"from_us", 0}, {"below_us", 50}, {"count", 5}}));
    // Bucket 3 lies between edges 2 and 3 of the list, 200 and 500.
    EXPECT_EQ(read["buckets"][3], json({{"from_us", 200}, {"below_us", 500}, {"count", 20}}));
    // Index 11 is the last bucket, which filled() sets as latency_buckets - 1; a change in the
    // number of buckets must change this index and the list of edges too.
    EXPECT_EQ(read["buckets"][11], json({{"from_us", 100000}, {"below_us", nullptr}, {"count", 5}}));
    const json& other = j["latency"][1];
    EXPECT_EQ(other["command"], "0x7f");
    // This command was given a single count, yet it must come out with the full set of buckets, so
    // a reader of the JSON can pair counts with edges by index.
    ASSERT_EQ(other["buckets"].size(), latency_buckets);
    EXPECT_EQ(other["buckets"][0]["count"], 1);
    EXPECT_EQ(other["buckets"][5]["count"], 0);
}

TEST(StatusJson, AFreeProbeAndADriverNeverAsked) {
    // Everything not set here keeps its default, which stands for a probe nobody holds and a
    // driver not yet asked: holder and probe_reported become null, while the lists stay empty
    // arrays and do not vanish.
    ServeStatus s;
    s.service = "usb";
    s.driver_problem = "no driver library found";
    const json j = json::parse(status_json(s));
    EXPECT_EQ(j["held"], false);
    EXPECT_TRUE(j["holder"].is_null());
    EXPECT_TRUE(j["driver"]["probe_reported"].is_null());
    EXPECT_EQ(j["driver"]["path"], "");
    EXPECT_EQ(j["driver"]["problem"], "no driver library found");
    EXPECT_EQ(j["waiters"], json::array());
    EXPECT_EQ(j["latency"], json::array());
    EXPECT_EQ(j["last_errors"], json::array());

    // Zero is an answer, not the lack of one: it must give false, where the default above gave
    // null.
    s.probe_reported = 0;
    EXPECT_EQ(json::parse(status_json(s))["driver"]["probe_reported"], false);
}

// Names and errors come from outside: whatever their bytes, the answer is
// JSON that parses, with UTF-8 kept and anything else made U+FFFD.
TEST(StatusJson, AnyTextGivesValidJson) {
    // Each invalid byte becomes one U+FFFD (ef bf bd in UTF-8): ff fe gives two of them, and a
    // lone c3, the first byte of a pair cut short, gives one.
    const struct {
        std::string text, parsed;
    } cases[] = {
        {"say \"hi\" \\ back", "say \"hi\" \\ back"},
        {"tab\tnew\nline\x01", "tab\tnew\nline\x01"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {"</script><b>", "</script><b>"},
        {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
        {"cut \xc3", "cut \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        ServeStatus s = filled();
        s.holder.name = c.text;
        s.last_errors = {c.text};
        json j;
        // json::parse throws on malformed text, so this assertion is the check that the output is
        // valid JSON; the lines after it compare what survived.
        ASSERT_NO_THROW(j = json::parse(status_json(s))) << c.text;
        EXPECT_EQ(j["holder"]["name"], c.parsed) << c.text;
        EXPECT_EQ(j["last_errors"][0], c.parsed) << c.text;
    }
}

TEST(StatusPeer, LoopbackAndTheAllowedNetworksOnly) {
    AddressFilter allow;
    Network n;
    std::string why;
    ASSERT_TRUE(parse_network("192.0.2.0/24", n, why));
    allow.allow(n);
    const struct {
        const char* peer;
        bool allowed;
    } cases[] = {{"127.0.0.1", true},     {"127.8.9.10", true}, {"192.0.2.44", true}, {"192.0.3.1", false},
                 {"198.51.100.7", false}, {"::1", false},       {"", false},          {"localhost", false}};
    for (const auto& c : cases) EXPECT_EQ(status_peer_allowed(allow, c.peer), c.allowed) << c.peer;
    // An empty filter admits no outside network; it does not mean that everyone may read the page.
    EXPECT_FALSE(status_peer_allowed(AddressFilter{}, "192.0.2.44"));
}

TEST(StatusServer, AnswersOverLoopback) {
    const ServeStatus snapshot = filled();
    std::vector<std::string> log;
    // Both callbacks refer to locals of this test, which are declared before the server and so
    // outlive it.
    StatusServer server([&] { return snapshot; }, AddressFilter{},
                        [&](const std::string& line) { log.push_back(line); });
    std::string error;
    // Port 0 lets the system choose a free port, so parallel runs do not collide; port() then
    // tells the client where to connect.
    ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error;
    ASSERT_NE(server.port(), 0);

    httplib::Client client("127.0.0.1", server.port());
    auto status = client.Get("/status");
    ASSERT_TRUE(status) << httplib::to_string(status.error());
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(status->get_header_value("Cache-Control"), "no-store");
    // Comparing parsed values leaves spacing and key order out of the test.
    EXPECT_EQ(json::parse(status->body), json::parse(status_json(snapshot)));

    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // rfind with position 0 can match only at the very start, so this asks whether the body begins
    // with the doctype.
    EXPECT_EQ(page->body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page->body.find("fetch(\"/status\""), std::string::npos);
    // Self-contained: nothing loaded from elsewhere.
    for (const char* outside : {"src=", "href=", "<link", "@import", "https:"})
        EXPECT_EQ(page->body.find(outside), std::string::npos) << outside;

    // Paths must match whole: something below /status is not /status, and the page has no second
    // name.
    for (const char* path : {"/nothing", "/status/more", "/index.html"}) {
        auto missing = client.Get(path);
        ASSERT_TRUE(missing) << path;
        EXPECT_EQ(missing->status, 404) << path;
    }
    server.stop();
    // Ordinary requests, the 404s among them, must write nothing to the log.
    EXPECT_TRUE(log.empty());
}

TEST(StatusServer, AStopRightAfterTheStartAndATakenPort) {
    // No log function is given, so the server must manage without one, also when a start fails as
    // the second's does.
    StatusServer first([] { return ServeStatus{}; }, AddressFilter{}, nullptr);
    std::string error;
    ASSERT_TRUE(first.start("127.0.0.1", 0, error)) << error;
    StatusServer second([] { return ServeStatus{}; }, AddressFilter{}, nullptr);
    // The first server still listens on this port, so the second start must fail and name the port
    // in its error.
    EXPECT_FALSE(second.start("127.0.0.1", first.port(), error));
    EXPECT_NE(error.find(std::to_string(first.port())), std::string::npos) << error;
    first.stop();
    // A repeated stop must do no harm. The second server, which never got going, is then destroyed
    // without any stop.
    first.stop();
}
