// The steps of a socket in deadline mode, the same on every system: try, and while the system
// says the step would block, wait for the socket (or the stop) until the deadline, then try again.
#include "platform/socket.h"

namespace varnel::platform {

SocketWait Socket::connect_until(std::uint32_t address, std::uint16_t port, Waitable* stop,
                                 SocketDeadline deadline) {
    const Step started = try_connect(address, port);
    if (started != Step::would_block) return started == Step::done ? SocketWait::ready : SocketWait::failed;
    const SocketWait waited = wait_until(SocketReady::writable, stop, deadline);
    if (waited != SocketWait::ready) return waited;
    return connect_succeeded() ? SocketWait::ready : SocketWait::failed;
}

SocketWait Socket::send_all_until(std::span<const std::uint8_t> bytes, Waitable* stop,
                                  SocketDeadline deadline) {
    while (!bytes.empty()) {
        std::size_t sent = 0;
        const Step step = try_send(bytes, sent);
        if (step == Step::failed) return SocketWait::failed;
        bytes = bytes.subspan(sent);
        if (step == Step::would_block) {
            const SocketWait waited = wait_until(SocketReady::writable, stop, deadline);
            if (waited != SocketWait::ready) return waited;
        }
    }
    return SocketWait::ready;
}

SocketWait Socket::receive_until(std::span<std::uint8_t> buffer, std::size_t& received,
                                 Waitable* stop, SocketDeadline deadline) {
    received = 0;
    for (;;) {
        const Step step = try_receive(buffer, received);
        if (step != Step::would_block) return step == Step::done ? SocketWait::ready : SocketWait::failed;
        const SocketWait waited = wait_until(SocketReady::readable, stop, deadline);
        if (waited != SocketWait::ready) return waited;
    }
}

}  // namespace varnel::platform
