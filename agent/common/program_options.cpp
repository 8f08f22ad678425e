// Reading the agent's and the relay's command lines through their option tables.
#include "agent/common/program_options.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "platform/socket.h"

namespace varnel::agent {

namespace {

bool parse_port(std::string_view text, std::uint16_t& port) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

OptionsStop refuse_options(const ProgramText& program, std::string_view error) {
    OptionsStop stop;
    stop.message = std::string(program.name) + ": " + std::string(error) + "\n" + "Try '" +
                   std::string(program.name) + " --help' for the options.\n";
    return stop;
}

std::optional<OptionsStop> scan_options(const std::vector<std::string>& arguments,
                                        std::span<const ProgramOption> table, const ProgramText& program) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            OptionsStop stop;
            stop.help = true;
            stop.message = program.usage;
            return stop;
        }
        if (argument == "--version") {
            OptionsStop stop;
            stop.version = true;
            stop.message = std::string(program.name) + " " VARNEL_VERSION "\n";
            return stop;
        }
        const auto equals = argument.starts_with("--") ? argument.find('=') : std::string::npos;
        const std::string name = argument.substr(0, equals);
        const auto row = std::ranges::find(table, name, &ProgramOption::name);
        if (row == table.end()) return refuse_options(program, "unknown option: " + name);
        std::string value;
        if (!row->takes_value) {
            if (equals != std::string::npos) return refuse_options(program, name + " takes no value");
        } else if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (row->value_optional && (i + 1 == arguments.size() || arguments[i + 1].starts_with("--"))) {
            // Left out: the row's own meaning of no value.
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            return refuse_options(program, name + " needs a value");
        }
        if (std::string error = row->apply(value); !error.empty()) return refuse_options(program, error);
    }
    return std::nullopt;
}

int report_options_stop(const OptionsStop& stop) {
    (stop.version ? std::cout : std::cerr) << stop.message;
    return stop.help || stop.version ? 0 : 2;
}

bool parse_listen_address(const std::string& text, std::uint16_t default_port,
                          platform::IpAddress& address, std::uint16_t& port) {
    // Read as an address, "42040" would be 0.0.164.56: nobody means that.
    if (all_digits(text)) {
        address = platform::ipv4_loopback;
        return parse_port(text, port);
    }
    port = default_port;
    std::string_view host = text;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string::npos) return false;
        host = std::string_view(text).substr(1, close - 1);
        const std::string_view rest = std::string_view(text).substr(close + 1);
        if (!rest.empty() && (!rest.starts_with(':') || !parse_port(rest.substr(1), port))) return false;
        if (!platform::parse_ip_address(host, address) || !address.is_ipv6()) return false;
    } else if (!platform::parse_ip_address(text, address) || !address.is_ipv6()) {
        // IPv4, with or without a port: an IPv6 address with a port has its brackets.
        const auto colon = text.rfind(':');
        if (colon != std::string::npos) {
            host = std::string_view(text).substr(0, colon);
            if (!parse_port(std::string_view(text).substr(colon + 1), port)) return false;
        }
        if (host.find(':') != std::string_view::npos || !platform::parse_ip_address(host, address)) return false;
    }
    address = address.unmapped();
    return true;
}

bool parse_listen_address(const std::string& text, std::uint16_t default_port,
                          std::uint32_t& address, std::uint16_t& port) {
    platform::IpAddress parsed;
    if (!parse_listen_address(text, default_port, parsed, port) || parsed.is_ipv6()) return false;
    address = parsed.ipv4();
    return true;
}

}  // namespace varnel::agent
