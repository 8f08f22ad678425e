// Computes the login's MD5 challenge response and wipes the secrets it handled.
#include "protocol/login_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace varnel::protocol {

namespace {

// Wipes its bytes on every path out of the scope; OPENSSL_cleanse is not optimised away.
template <std::size_t N>
struct WipedBytes {
    std::array<std::uint8_t, N> bytes{};
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool md5(std::span<const std::uint8_t> input, Digest& output) {
    unsigned int output_length = 0;
    return EVP_Digest(input.data(), input.size(), output.data(), &output_length, EVP_md5(),
                      nullptr) == 1 &&
           output_length == output.size();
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
