// What both systems' trusted-file code shares: the size limit in words and the appended text.
#include "platform/trusted_file.h"

namespace varnel::platform {

std::string size_in_words(std::size_t bytes) {
    constexpr std::size_t KIB = 1024;
    if (bytes >= KIB * KIB && bytes % (KIB * KIB) == 0) return std::to_string(bytes / (KIB * KIB)) + " MiB";
    if (bytes >= KIB && bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

bool add_line_within(std::string& text, const std::string& line, std::size_t max_bytes, const std::string& path,
                     std::string& error) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
    text += '\n';
    if (text.size() <= max_bytes) return true;
    error = "file would grow past " + size_in_words(max_bytes) + ": " + path;
    return false;
}

}  // namespace varnel::platform
