// The address formatter, the same on every system: host order in, dotted quad out.
#include "platform/socket.h"

namespace varnel::platform {

std::string format_ipv4_address(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 0xFF) + '.' +
           std::to_string(address >> 8 & 0xFF) + '.' + std::to_string(address & 0xFF);
}

}  // namespace varnel::platform
