// Parses the SLP configuration file's properties into an SlpConfig.
#include "platform/slp/slp_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/slp/slp_text.h"

namespace varnel::platform {
namespace {

// Turns property text into an SlpConfig that starts out holding the defaults. Each line is cut
// into a name and a value, the name picks a field, and a setter for that kind of field parses the
// value and stores it. Setters report no errors, so one bad line never stops the lines after it
// from being applied.
constexpr int MAX_WAIT_MS = 60000;
constexpr std::size_t MAX_TIMEOUTS = 16;

bool parse_int(std::string_view text, int low, int high, int& value) {
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the sum below cannot
    // overflow. A sign fails the digit test.
    if (text.empty() || text.size() > 9) return false;
    int result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    if (result < low || result > high) return false;
    value = result;
    return true;
}

void set_int(std::string_view text, int low, int high, int& field) {
    // The result can be ignored because parse_int writes the field only on success.
    parse_int(text, low, high, field);
}

void set_timeouts(std::string_view text, std::vector<int>& field) {
    std::vector<int> timeouts;
    for (std::string_view item : split_list(text)) {
        int value = 0;
        // One bad item rejects the whole list, and the field keeps its earlier value.
        if (!parse_int(item, 1, MAX_WAIT_MS, value)) return;
        timeouts.push_back(value);
    }
    if (!timeouts.empty() && timeouts.size() <= MAX_TIMEOUTS) field = std::move(timeouts);
}

bool parse_agent(std::string_view item, SlpAgentAddress& agent) {
    const std::size_t colon = item.rfind(':');
    // Without a colon the count is npos, so the whole item becomes the host and the port stays
    // SLP_PORT.
    agent.host = std::string(trim_blanks(item.substr(0, colon)));
    agent.port = SLP_PORT;
    if (colon != std::string_view::npos) {
        int port = 0;
        // A bad port drops the agent instead of falling back to SLP_PORT.
        if (!parse_int(trim_blanks(item.substr(colon + 1)), 1, 65535, port)) return false;
        agent.port = static_cast<std::uint16_t>(port);
    }
    return !agent.host.empty();
}

void set_agents(std::string_view text, std::vector<SlpAgentAddress>& field) {
    // Unlike the other setters, this one empties the field first, then skips bad agents one by
    // one.
    field.clear();
    for (std::string_view item : split_list(text)) {
        SlpAgentAddress agent;
        if (parse_agent(item, agent)) field.push_back(std::move(agent));
    }
}

void set_text(std::string_view text, std::string& field) {
    if (!text.empty()) field = std::string(text);
}

void set_flag(std::string_view text, bool& field) {
    if (equal_ignoring_case(text, "true")) field = true;
    else if (equal_ignoring_case(text, "false")) field = false;
}

void apply_property(std::string_view name, std::string_view value, SlpConfig& config) {
    if (equal_ignoring_case(name, "net.slp.DAAddresses")) set_agents(value, config.directory_agents);
    else if (equal_ignoring_case(name, "net.slp.useScopes")) set_text(value, config.scopes);
    else if (equal_ignoring_case(name, "net.slp.multicastTimeouts"))
        set_timeouts(value, config.multicast_timeouts_ms);
    else if (equal_ignoring_case(name, "net.slp.multicastMaximumWait"))
        set_int(value, 1, MAX_WAIT_MS, config.multicast_maximum_wait_ms);
    else if (equal_ignoring_case(name, "net.slp.unicastTimeouts"))
        set_timeouts(value, config.unicast_timeouts_ms);
    else if (equal_ignoring_case(name, "net.slp.MTU")) set_int(value, 128, 65507, config.mtu);
    else if (equal_ignoring_case(name, "net.slp.locale")) set_text(value, config.locale);
    else if (equal_ignoring_case(name, "net.slp.multicastTTL")) set_int(value, 1, 255, config.multicast_ttl);
    else if (equal_ignoring_case(name, "varnel.slp.multicastFallback"))
        set_flag(value, config.multicast_fallback);
}

}  // namespace

SlpConfig slp_parse_config(std::string_view text) {
    SlpConfig config;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim_blanks(text.substr(0, end));
        // A last line without a newline consumes the rest, which ends the loop. The view in `line`
        // stays valid, since only the start of `text` moves.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // The first equals sign splits the line, so a value may contain more of them.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        apply_property(trim_blanks(line.substr(0, equals)), trim_blanks(line.substr(equals + 1)), config);
    }
    return config;
}

std::string slp_config_path() {
    const char* named = std::getenv("OpenSLPConfig");
    // A variable that is set but empty counts as unset.
    return named && *named ? std::string(named) : slp_system_config_path();
}

SlpConfig slp_load_config() {
    std::ifstream file(slp_config_path());
    if (!file) return SlpConfig{};
    std::ostringstream text;
    text << file.rdbuf();
    // The temporary string outlives the call, and the config keeps its own copies, not views into
    // it.
    return slp_parse_config(text.str());
}

}  // namespace varnel::platform
