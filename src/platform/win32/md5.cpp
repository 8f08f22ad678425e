// MD5 from Windows CNG (BCrypt): the system's own provider, no library beside the program.
#include "platform/md5.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "platform/secret.h"

namespace varnel::platform {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// Owns an algorithm provider and a hash object, and wipes the object's state (which holds the
// data hashed so far) before giving its memory back.
class Md5Hash {
public:
    Md5Hash() {
        if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
            algorithm_ = nullptr;
            return;
        }
        DWORD object_length = 0;
        ULONG got = 0;
        if (!succeeded(BCryptGetProperty(algorithm_, BCRYPT_OBJECT_LENGTH,
                                         reinterpret_cast<PUCHAR>(&object_length),
                                         sizeof object_length, &got, 0))) {
            return;
        }
        state_.resize(object_length);
        if (!succeeded(BCryptCreateHash(algorithm_, &hash_, state_.data(), object_length, nullptr, 0, 0))) {
            hash_ = nullptr;
        }
    }
    ~Md5Hash() {
        if (hash_) BCryptDestroyHash(hash_);
        if (!state_.empty()) wipe_secret(state_.data(), state_.size());
        if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    Md5Hash(const Md5Hash&) = delete;
    Md5Hash& operator=(const Md5Hash&) = delete;

    bool digest(std::span<const std::uint8_t> input, Md5Digest& output) {
        if (hash_ == nullptr) return false;
        // BCryptHashData takes a non-const pointer but only reads.
        if (!input.empty() &&
            !succeeded(BCryptHashData(hash_, const_cast<PUCHAR>(input.data()),
                                      static_cast<ULONG>(input.size()), 0))) {
            return false;
        }
        return succeeded(BCryptFinishHash(hash_, output.data(), static_cast<ULONG>(output.size()), 0));
    }

private:
    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
    std::vector<UCHAR> state_;
};

}  // namespace

bool md5_digest(std::span<const std::uint8_t> input, Md5Digest& output) {
    Md5Hash hash;
    return hash.digest(input, output);
}

}  // namespace varnel::platform
