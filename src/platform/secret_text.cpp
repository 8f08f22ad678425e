// SecretText over a fixed heap buffer.
#include "platform/secret_text.h"

#include <cstring>
#include <utility>

#include "platform/secret.h"

namespace varnel::platform {
namespace {

// The buffer may be gone (moved from, or never made).
void wipe_buffer(char* data, std::size_t size) {
    if (data != nullptr) wipe_secret(data, size);
}

}  // namespace

SecretText::SecretText(std::size_t capacity)
    : bytes_(std::make_unique<char[]>(capacity)), capacity_(capacity) {}

SecretText::SecretText(std::string_view text) : SecretText(text.size()) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    size_ = text.size();
}

SecretText::~SecretText() { wipe_buffer(bytes_.get(), capacity_); }

// The buffer changes hands whole: no byte is copied, and the source is left empty.
SecretText::SecretText(SecretText&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe_buffer(bytes_.get(), capacity_);
        bytes_ = std::move(other.bytes_);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool SecretText::push_back(char byte) {
    if (full()) return false;
    bytes_[size_++] = byte;
    return true;
}

void SecretText::pop_back() {
    if (empty()) return;
    wipe_buffer(&bytes_[--size_], 1);
}

void SecretText::clear() {
    wipe_buffer(bytes_.get(), capacity_);
    size_ = 0;
}

}  // namespace varnel::platform
