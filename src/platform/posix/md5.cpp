// MD5 from OpenSSL's libcrypto.
#include "platform/md5.h"

#include <openssl/evp.h>

namespace varnel::platform {

// Hashes the whole buffer in one EVP_Digest call and succeeds only when that call does and reports
// all 16 bytes written.
bool md5_digest(std::span<const std::uint8_t> input, Md5Digest& output) {
    unsigned int output_length = 0;
    return EVP_Digest(input.data(), input.size(), output.data(), &output_length, EVP_md5(),
                      nullptr) == 1 &&
           output_length == output.size();
}

}  // namespace varnel::platform
