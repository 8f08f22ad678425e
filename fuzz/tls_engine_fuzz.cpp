// Fuzzes both ends of the TLS engine with bytes in place of the peer's: whatever arrives, an end
// never crashes, never claims a finished handshake, and never hands out plaintext.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MAX_INPUT_BYTES) return 0;
    const std::span<const std::uint8_t> bytes(data, size);
    std::string error;
    auto server = platform::TlsEngine::server(identity(), error);
    require(server != nullptr);
    feed_in_pieces(*server, bytes);
    auto client = platform::TlsEngine::client({}, error);
    require(client != nullptr);
    std::vector<std::uint8_t> hello;
    client->take_output(hello);
    feed_in_pieces(*client, bytes);
    return 0;
}
