// Parses the SLP configuration file's properties into an SlpConfig.
#include "platform/slp_config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace varnel::platform {
namespace {

// Turns `name = value` text into an SlpConfig that starts out with its default values. The loader
// picks a path, reads the whole file and hands the text to the parser, which cuts it into lines
// and passes each name and value to one dispatcher. That dispatcher chooses a setter by name, and
// the setter checks the value before it touches the field. Nothing here reports an error: a
// rejected number, timeout list or flag leaves the field as it was.
constexpr std::string_view SYSTEM_CONFIG_PATH = "/etc/slp.conf";
constexpr int MAX_WAIT_MS = 60000;
constexpr std::size_t MAX_TIMEOUTS = 16;

std::string_view trim(std::string_view text) {
    // The cast matters because isspace is undefined for a negative char, which a byte above 127
    // can be.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The items are views into `text`, so they must not outlive its buffer. Empty items are dropped:
// "a, ,b" gives "a" and "b".
std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) items.push_back(item);
        // Without this break the loop would not end: npos + 1 wraps to 0, so remove_prefix would
        // take nothing off.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

// Accepts digits only, with no sign or blanks, and leaves `value` alone on failure. The limit of
// nine digits keeps the sum at or below 999999999, so it cannot overflow a 32-bit int.
bool parse_int(std::string_view text, int low, int high, int& value) {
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
    parse_int(text, low, high, field);
}

// All or nothing: "500,0" changes nothing because 0 is out of range, and so does a list of more
// than MAX_TIMEOUTS items.
void set_timeouts(std::string_view text, std::vector<int>& field) {
    std::vector<int> timeouts;
    for (std::string_view item : split_list(text)) {
        int value = 0;
        if (!parse_int(item, 1, MAX_WAIT_MS, value)) return;
        timeouts.push_back(value);
    }
    if (!timeouts.empty() && timeouts.size() <= MAX_TIMEOUTS) field = std::move(timeouts);
}

// Splits at the last colon, so "da1:1427" gives host "da1" and port 1427, while "da1" alone gets
// SLP_PORT. On false, `agent` may be partly filled and must be dropped.
bool parse_agent(std::string_view item, SlpAgentAddress& agent) {
    const std::size_t colon = item.rfind(':');
    agent.host = std::string(trim(item.substr(0, colon)));
    agent.port = SLP_PORT;
    if (colon != std::string_view::npos) {
        int port = 0;
        if (!parse_int(trim(item.substr(colon + 1)), 1, 65535, port)) return false;
        agent.port = static_cast<std::uint16_t>(port);
    }
    return !agent.host.empty();
}

// Replaces the earlier list even when the value is empty. Unlike in set_timeouts, a bad item is
// skipped on its own and the others stay.
void set_agents(std::string_view text, std::vector<SlpAgentAddress>& field) {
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
    if (same_name(text, "true")) field = true;
    else if (same_name(text, "false")) field = false;
}

// Names match without regard to case, and an unknown one is ignored.
void apply_property(std::string_view name, std::string_view value, SlpConfig& config) {
    if (same_name(name, "net.slp.DAAddresses")) set_agents(value, config.directory_agents);
    else if (same_name(name, "net.slp.useScopes")) set_text(value, config.scopes);
    else if (same_name(name, "net.slp.multicastTimeouts"))
        set_timeouts(value, config.multicast_timeouts_ms);
    else if (same_name(name, "net.slp.multicastMaximumWait"))
        set_int(value, 1, MAX_WAIT_MS, config.multicast_maximum_wait_ms);
    else if (same_name(name, "net.slp.unicastTimeouts"))
        set_timeouts(value, config.unicast_timeouts_ms);
    else if (same_name(name, "net.slp.MTU")) set_int(value, 128, 65507, config.mtu);
    else if (same_name(name, "net.slp.locale")) set_text(value, config.locale);
    else if (same_name(name, "net.slp.multicastTTL")) set_int(value, 1, 255, config.multicast_ttl);
    else if (same_name(name, "varnel.slp.multicastFallback"))
        set_flag(value, config.multicast_fallback);
}

}  // namespace

// When a name is repeated, the last accepted value wins.
SlpConfig slp_parse_config(std::string_view text) {
    SlpConfig config;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // Moves on before the `continue` checks below, which would otherwise loop forever on a
        // skipped line. `line` stays valid, since only the view shrinks.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // Splits at the first '=', so a value may itself contain one.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        apply_property(trim(line.substr(0, equals)), trim(line.substr(equals + 1)), config);
    }
    return config;
}

std::string slp_config_path() {
    const char* named = std::getenv("OpenSLPConfig");
    // A variable that is set but empty counts as unset.
    return named && *named ? std::string(named) : std::string(SYSTEM_CONFIG_PATH);
}

SlpConfig slp_load_config() {
    std::ifstream file(slp_config_path());
    if (!file) return SlpConfig{};
    std::ostringstream text;
    text << file.rdbuf();
    // The temporary string outlives the call, and the config keeps its own copies of the text.
    return slp_parse_config(text.str());
}

}  // namespace varnel::platform
