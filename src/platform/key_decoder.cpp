// Placeholder until the decoder lands.
#include "platform/key_decoder.h"
namespace varnel::platform {
KeyDecodeResult decode_keys(std::span<const std::uint8_t> pending, bool, unsigned) {
    return {{}, pending.size()};
}
}  // namespace varnel::platform
