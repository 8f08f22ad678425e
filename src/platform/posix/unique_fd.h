// The one owner of a POSIX file descriptor: closed when its owner goes. POSIX code only; the
// portable headers speak of handles and sockets instead.
#pragma once

#include <unistd.h>

#include <utility>

namespace varnel::platform {

// Move-only. A default or moved-from owner holds -1 and closes nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Makes reads and writes on `fd` return at once instead of blocking. False on failure.
bool set_nonblocking(int fd);

}  // namespace varnel::platform
