// Descriptor accounting for the agent's and the relay's connection caps.
#include "agent/common/descriptor_budget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

namespace varnel::agent {

using platform::UniqueFd;

namespace {

constexpr std::size_t RESERVED = 16;
constexpr std::size_t MAX_LEFT = 65536;  // beyond this other limits bind first

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) return RESERVED;
    while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
    ::closedir(directory);
    return count > 0 ? count - 1 : 0;  // the directory's own descriptor
}

}  // namespace

std::size_t descriptors_left() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_LEFT;
    const std::size_t in_use = open_descriptor_count() + RESERVED;
    const auto allowed = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, MAX_LEFT + in_use));
    return allowed > in_use ? allowed - in_use : 1;
}

UniqueFd open_spare_descriptor() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool refuse_with_spare(platform::Socket& listener, UniqueFd& spare) {
    if (!spare.valid()) {
        spare = open_spare_descriptor();
        return false;
    }
    spare.reset();
    {  // the connection takes the spare's number, and gives it back before the spare is reopened
        platform::Socket refused;
        platform::IpAddress address;
        std::uint16_t port = 0;
        listener.accept_now(refused, address, port);
    }
    spare = open_spare_descriptor();
    return true;
}

}  // namespace varnel::agent
