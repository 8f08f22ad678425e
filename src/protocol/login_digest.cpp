// Computes the login's MD5 challenge response and wipes the secrets it handled.
#include "protocol/login_digest.h"

#include <algorithm>
#include <array>

#include "platform/md5.h"
#include "platform/secret.h"

namespace varnel::protocol {

namespace {

// Wipes its bytes on every path out of the scope.
template <std::size_t N>
struct WipedBytes {
    std::array<std::uint8_t, N> bytes{};
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { platform::wipe_secret(bytes.data(), bytes.size()); }
};

bool md5(std::span<const std::uint8_t> input, Digest& output) {
    static_assert(std::tuple_size_v<Digest> == std::tuple_size_v<platform::Md5Digest>);
    return platform::md5_digest(input, output);
}

}  // namespace

std::optional<Digest> login_digest(std::string_view password,
                                   std::span<const std::uint8_t> challenge_payload) {
    if (challenge_payload.size() < CHALLENGE_SIZE) return std::nullopt;

    WipedBytes<PASSWORD_BYTES_USED> password_copy;
    const std::size_t password_length = std::min(password.size(), PASSWORD_BYTES_USED);
    std::copy_n(password.begin(), password_length, password_copy.bytes.begin());

    // The block is the inner digest followed by the challenge bytes in the order received.
    WipedBytes<DIGEST_SIZE + CHALLENGE_SIZE> block;
    WipedBytes<DIGEST_SIZE> inner;
    if (!md5(std::span(password_copy.bytes).first(password_length), inner.bytes)) {
        return std::nullopt;
    }
    std::ranges::copy(inner.bytes, block.bytes.begin());
    std::copy_n(challenge_payload.begin(), CHALLENGE_SIZE, block.bytes.begin() + DIGEST_SIZE);

    Digest response{};
    if (!md5(block.bytes, response)) return std::nullopt;
    return response;
}

}  // namespace varnel::protocol
