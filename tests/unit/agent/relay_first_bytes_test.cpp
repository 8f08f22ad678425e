// The relay's judgement of the first header a client sends after PROXY_READY, and of the first
// bytes it sends after its connect request.
#include "agent/relay/client_hop.h"

#include <gtest/gtest.h>

#include "agent/relay/proxy_header.h"
#include "protocol/tls_offer.h"

namespace varnel::agent {
namespace {

using Step = FirstHeader::Step;

// Lays the header out high byte first: length in bytes 0 and 1, type in bytes 2 and 3, then four
// zeros. A length of 261 is 0x0105, so the header starts 0x01, 0x05.
std::array<std::uint8_t, protocol::HEADER_SIZE> header(std::uint16_t length, std::uint16_t type) {
    return {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(type >> 8),
            static_cast<std::uint8_t>(type), 0, 0, 0, 0};
}

// Judges each header on three inputs: its eight bytes, the relay's TLS mode, and whether the
// connection is already inside TLS. The same bytes can therefore appear in two rows with different
// outcomes.
TEST(RelayFirstBytes, OnlyASaneRequestOrAnOfferedTlsStartGoesOn) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, protocol::HEADER_SIZE> bytes;
        RelayTls mode;
        bool inside_tls;
        Step step;
    };
    // These two fix the type, so a row built with them varies only the length the header claims;
    // no payload exists here.
    const auto connect = [](std::uint16_t length) { return header(length, protocol::PROXY_CONNECT); };
    const auto start = [](std::uint16_t length) { return header(length, protocol::TLS_START); };
    // The length rows sit on both sides of the limits: 261 goes on and 262 is refused, as is 0 for
    // a connect, while TLS_START must have exactly 0. The TLS record is refused because, read as a
    // header, its first bytes 0x16, 0x03 claim a length of 5635.
    const Case cases[] = {
        {"a request", connect(12), RelayTls::off, false, Step::connect},
        {"the longest host", connect(256), RelayTls::on, false, Step::connect},
        // A host's length is known only once the payload is read; the header bounds the whole.
        {"the longest host and the question why", connect(261), RelayTls::on, false, Step::connect},
        {"a payload too long", connect(262), RelayTls::on, false, Step::refuse},
        {"an empty request", connect(0), RelayTls::on, false, Step::refuse},
        {"a request in the clear, TLS required", connect(12), RelayTls::required, false, Step::refuse},
        {"a request inside TLS, TLS required", connect(12), RelayTls::required, true, Step::connect},
        {"TLS asked for", start(0), RelayTls::on, false, Step::start_tls},
        {"TLS asked for where it is required", start(0), RelayTls::required, false, Step::start_tls},
        {"TLS asked for where none is offered", start(0), RelayTls::off, false, Step::refuse},
        {"TLS asked for again inside TLS", start(0), RelayTls::on, true, Step::refuse},
        {"TLS_START with a payload", start(4), RelayTls::on, false, Step::refuse},
        {"a TLS record instead of a header", {0x16, 0x03, 0x01, 0x00, 0xF4, 0x01, 0x00, 0x00}, RelayTls::on, false,
         Step::refuse},
        {"another message", header(0, protocol::PROXY_READY), RelayTls::on, false, Step::refuse},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, RelayTls::on, false, Step::refuse},
    };
    for (const auto& c : cases) {
        const FirstHeader judged = judge_first_header(c.bytes, c.mode, c.inside_tls);
        EXPECT_EQ(judged.step, c.step) << c.name;
        // A refusal must carry a reason; the other steps leave it unchecked.
        if (judged.step == Step::refuse) {
            EXPECT_NE(judged.why, nullptr) << c.name;
        }
    }
}

// What the client sends after its connect request, in the pieces it arrives in: a PROXY header
// of its own, however cut, ends the connection; anything else passes on whole, held bytes first.
TEST(RelayFirstBytes, AClientsOwnProxyHeaderIsRefused) {
    using Verdict = ClientHeaderGuard::Verdict;
    const auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    // A vector copy of the signature, so that a row can cut it by iterators; one row splits it
    // after 7 bytes.
    const std::vector<std::uint8_t> v2(PROXY_V2_SIGNATURE.begin(), PROXY_V2_SIGNATURE.end());
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> pieces;
        Verdict last;
        // Forged rows expect 0 here: bytes held while the start still looked like a header must
        // not leak out before the verdict. "PRO" then "XIMA" expects 3 + 4 = 7, so the held part
        // has to come out later.
        std::size_t passed;  // bytes passed on in all
    };
    const Case cases[] = {
        {"the text form", {bytes("PROXY TCP4 10.66.66.66 127.0.0.1 1 2\r\n")}, Verdict::forged, 0},
        {"the text form a byte at a time", {bytes("P"), bytes("R"), bytes("O"), bytes("X"), bytes("Y"), bytes(" ")},
         Verdict::forged, 0},
        {"the binary signature", {v2}, Verdict::forged, 0},
        {"the binary signature cut", {{v2.begin(), v2.begin() + 7}, {v2.begin() + 7, v2.end()}}, Verdict::forged, 0},
        {"a packet", {{0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0}}, Verdict::pass, 8},
        {"a TLS record", {{0x16, 0x03, 0x01, 0x00, 0x05}}, Verdict::pass, 5},
        {"a start like the text form, then not", {bytes("PRO"), bytes("XIMA")}, Verdict::pass, 7},
        {"a start like the signature, then not", {{0x0D, 0x0A}, {0x0D, 0x0B}}, Verdict::pass, 4},
        {"a header later in the stream", {bytes("hello"), bytes("PROXY ")}, Verdict::pass, 11},
    };
    for (const Case& c : cases) {
        // The guard remembers the start of a stream between calls, so each case needs a new one.
        ClientHeaderGuard guard;
        std::vector<std::uint8_t> out;
        std::size_t passed = 0;
        Verdict verdict = Verdict::hold;
        for (const auto& piece : c.pieces) {
            verdict = guard.take(piece, out);
            // The sum is right only if take() replaces what out held rather than appending to it:
            // with appending, "hello" then "PROXY " would count 5 + 11 = 16 instead of 11.
            passed += out.size();
        }
        // Only the verdict on the last piece is compared; earlier ones show up through the byte
        // count.
        EXPECT_EQ(verdict, c.last) << c.name;
        EXPECT_EQ(passed, c.passed) << c.name;
        // The guard's own state must agree with the verdict it last returned, in both directions.
        EXPECT_EQ(guard.forged(), c.last == Verdict::forged) << c.name;
    }
}

}  // namespace
}  // namespace varnel::agent
