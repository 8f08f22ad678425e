// A secret text (a password) with one owner, wiped by a call the compiler keeps when let go.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace varnel::platform {

// The bytes live in one buffer of fixed capacity that never moves or grows, so no copy is left
// behind by a reallocation or a short-string move. The buffer is wiped whenever the text is
// cleared, replaced or destroyed. Others read it through view(), which is valid until then.
class SecretText {
public:
    SecretText() = default;
    // Empty, with room for `capacity` bytes.
    explicit SecretText(std::size_t capacity);
    // A copy of `text`, exactly as long; whoever passed it wipes the original.
    explicit SecretText(std::string_view text);
    ~SecretText();
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string_view view() const { return {bytes_.get(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == capacity_; }

    // Appends one byte; false, changing nothing, when the text is full.
    bool push_back(char byte);
    // Removes the last byte and wipes its place; nothing when empty.
    void pop_back();
    // Wipes every byte; the capacity stays.
    void clear();

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace varnel::platform
