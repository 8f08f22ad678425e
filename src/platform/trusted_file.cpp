// The words for a trusted file's size limit, shared by both systems.
#include "platform/trusted_file.h"

namespace varnel::platform {

std::string size_in_words(std::size_t bytes) {
    constexpr std::size_t KIB = 1024;
    if (bytes >= KIB * KIB && bytes % (KIB * KIB) == 0) return std::to_string(bytes / (KIB * KIB)) + " MiB";
    if (bytes >= KIB && bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace varnel::platform
