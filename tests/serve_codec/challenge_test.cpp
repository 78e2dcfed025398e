// The challenge's digest: SHA-256 and HMAC-SHA256 against published test
// vectors (the padding's one-block and two-block tails, a key longer than a
// block), and the two proofs, each bound to its side and to both nonces.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hmac_sha256.h"
#include "remote_protocol.h"

namespace probelink::serve {
namespace {

// Checks SHA-256, HMAC-SHA256 and the handshake proofs. The vector tests compare lowercase hex
// text, so that a mismatch can be read in the test output. The proof test makes one reference
// client proof and compares it through same_digest with proofs that differ in side, token or
// nonces.
std::string hex(const Digest& d) {
    std::string s;
    // Room for two digits and the terminator snprintf writes. The width in %02x keeps a leading
    // zero, so byte 0x0b gives "0b" and 32 bytes give 64 digits.
    char two[3];
    for (std::uint8_t b : d) {
        std::snprintf(two, sizeof two, "%02x", b);
        s += two;
    }
    return s;
}

// The pointer borrows the string's storage, so the string must outlive its use.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(Challenge, Sha256GivesThePublishedDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: the length needs a block of its own
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(sha256(bytes(c.message), c.message.size())), c.digest) << c.message.size();
}

TEST(Challenge, HmacSha256GivesThePublishedDigests) {
    struct Case {
        std::string key, message;
        const char* digest;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(hmac_sha256(c.key, bytes(c.message), c.message.size())), c.digest) << c.key.size();
    }
}

TEST(Challenge, EachProofIsBoundToItsSideTheTokenAndBothNonces) {
    const wire::Nonce a = wire::random_nonce();
    const wire::Nonce b = wire::random_nonce();
    // The swap check below needs two different nonces: with a equal to b it would compare a proof
    // with itself.
    EXPECT_NE(a, b) << "two nonces of the system's generator";
    const Digest client = wire::client_proof("token-of-sixteen+", a, b);
    EXPECT_TRUE(same_digest(client, wire::client_proof("token-of-sixteen+", a, b)));
    EXPECT_FALSE(same_digest(client, wire::server_proof("token-of-sixteen+", a, b))) << "the other side's";
    EXPECT_FALSE(same_digest(client, wire::client_proof("token-of-sixteen-", a, b))) << "another token";
    EXPECT_FALSE(same_digest(client, wire::client_proof("token-of-sixteen+", b, a))) << "the nonces swapped";
    // The swap changes both positions at once and would pass if only the first nonce counted. Here
    // the second alone changes, from b to a.
    EXPECT_FALSE(same_digest(client, wire::client_proof("token-of-sixteen+", a, a))) << "another client nonce";
}

}  // namespace
}  // namespace probelink::serve
