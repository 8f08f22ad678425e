// Fuzzes both ends of the TLS engine with bytes in place of the peer's: whatever arrives, an end
// never crashes, never claims a finished handshake, and never hands out plaintext.

// RAND_set_rand_method, the one way to fix OpenSSL's randomness, is marked deprecated in 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/common/tls_keys.h"
#include "fuzz_support.h"
#include "platform/tls.h"

using namespace varnel;

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 64 * 1024;

// One key for the whole run, made in a folder of its own.
const platform::TlsServerIdentity& identity() {
    static const std::shared_ptr<platform::TlsServerIdentity> made = [] {
        char name[] = "/tmp/varnel-tls-fuzz-XXXXXX";
        const std::string folder = ::mkdtemp(name);
        bool created = false;
        const agent::TlsKeyFiles files = agent::ensure_tls_key_files(folder, "fuzz", created);
        std::string error;
        auto loaded = platform::TlsServerIdentity::load(files.certificate, files.key, error);
        std::filesystem::remove_all(folder);
        return loaded;
    }();
    return *made;
}

// The same "random" bytes for every input: an input then always takes the same path through
// both ends (the hello, the key shares), so what the fuzzer keeps and a crash it finds can be
// run again. Restarted by each input; a plain linear congruential stream is enough here. (Known
// keys would let an input worked out off-line finish a handshake; no mutation gets there.)
std::uint64_t random_state = 0;

int fixed_random_bytes(unsigned char* buffer, int count) {
    for (int i = 0; i < count; ++i) {
        random_state = random_state * 6364136223846793005ULL + 1442695040888963407ULL;
        buffer[i] = static_cast<unsigned char>(random_state >> 56);
    }
    return 1;
}

int fixed_random_ready() { return 1; }

// OpenSSL's way to replace every source of randomness in the process, the key generation of its
// providers included; kept by OpenSSL 3 for programs such as this one.
const RAND_METHOD FIXED_RANDOM = {nullptr, fixed_random_bytes, nullptr, nullptr, fixed_random_bytes,
                                  fixed_random_ready};

void feed_in_pieces(platform::TlsEngine& engine, std::span<const std::uint8_t> bytes) {
    // The split point comes from the data, so records cut anywhere are tried too.
    const std::size_t cut = bytes.empty() ? 0 : bytes[0] % (bytes.size() + 1);
    engine.feed(bytes.first(cut));
    engine.feed(bytes.subspan(cut));
    std::vector<std::uint8_t> plaintext;
    engine.read(plaintext);
    require(engine.state() != platform::TlsEngine::State::established);
    require(plaintext.empty());
    std::vector<std::uint8_t> output;
    engine.take_output(output);
}

}  // namespace

// Everything an input does not change is made once: the server's key and certificate here, the
// clients' shared context by the engine itself.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RAND_set_rand_method(&FIXED_RANDOM);
    identity();
    return 0;
}

// A small quarantine and no fill of new blocks: most of an input's time went to ASan's handling
// of OpenSSL's many short-lived blocks, on memory the quarantine kept cold. A block used after
// it was freed within an input is still caught.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4:max_malloc_fill_size=0"; }

// The first byte picks the end that hears the rest: what a client must parse (a server's hello)
// is noise to a server and the other way round, so each input is spent on the end it can reach.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > MAX_INPUT_BYTES) return 0;
    random_state = 0;
    const bool to_client = data[0] & 1;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    std::string error;
    if (to_client) {
        auto client = platform::TlsEngine::client({}, error);
        require(client != nullptr);
        std::vector<std::uint8_t> hello;
        client->take_output(hello);
        feed_in_pieces(*client, bytes);
    } else {
        auto server = platform::TlsEngine::server(identity(), error);
        require(server != nullptr);
        feed_in_pieces(*server, bytes);
    }
    return 0;
}
