// varnel.exe has no TLS engine yet: every session there is plain, and says so.
#include "platform/tls.h"

namespace varnel::platform {

namespace {
constexpr const char* NOT_HERE = "TLS is not available in this build";
}

struct TlsServerIdentity::Native {};
struct TlsEngine::Native {};

bool tls_available() { return false; }

std::string tls_key_fingerprint(std::span<const std::uint8_t>) { return {}; }

std::shared_ptr<TlsServerIdentity> TlsServerIdentity::load(const std::string&, const std::string&, std::string& error) {
    error = NOT_HERE;
    return nullptr;
}
TlsServerIdentity::~TlsServerIdentity() = default;

std::unique_ptr<TlsEngine> TlsEngine::client(const TlsClientSettings&, std::string& error) {
    error = NOT_HERE;
    return nullptr;
}
std::unique_ptr<TlsEngine> TlsEngine::server(const TlsServerIdentity&, std::string& error) {
    error = NOT_HERE;
    return nullptr;
}
TlsEngine::TlsEngine(std::unique_ptr<Native> native) : native_(std::move(native)) {}
TlsEngine::~TlsEngine() = default;
void TlsEngine::fail(std::string why) {
    state_ = State::failed;
    if (error_.empty()) error_ = std::move(why);
}
void TlsEngine::advance() { fail(NOT_HERE); }
void TlsEngine::feed(std::span<const std::uint8_t>) { advance(); }
void TlsEngine::read(std::vector<std::uint8_t>&) {}
bool TlsEngine::write(std::span<const std::uint8_t>) { return false; }
void TlsEngine::take_output(std::vector<std::uint8_t>&) {}
bool TlsEngine::has_output() const { return false; }
void TlsEngine::close() {}
std::string TlsEngine::peer_fingerprint() const { return {}; }
std::string TlsEngine::protocol_version() const { return {}; }

}  // namespace varnel::platform
