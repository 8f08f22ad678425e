// Reading the agent's and the relay's command lines through their option tables.
#include "agent/common/program_options.h"

#include <algorithm>
#include <utility>
#include <charconv>
#include <iostream>

#include "platform/socket.h"

namespace varnel::agent {

namespace {

// Reads a command line through a table of option rows and parses the listening address.
// scan_options adds rows for help and version to the caller's table, and
// platform::scan_option_table runs them all; its refusal is turned into an OptionsStop, which
// report_options_stop prints and maps to an exit status. The address parser tries a bare port,
// then brackets, then a bare IPv6 address, then IPv4. Every port goes through parse_port, which
// wants the whole text to be a number up to 65535 and leaves port alone otherwise.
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
    // --help, -h and --version are rows of their own, so that they end the scan where they stand
    // and a value that happens to read "--help" stays a value.
    std::optional<OptionsStop> stop;
    // A row can end the scan only by returning an error, so these store their stop and return a
    // text that is never shown. taken is copied into the inner lambda, which outlives this call;
    // stop is held by reference and outlives the rows.
    auto stop_with = [&stop](OptionsStop taken) {
        return [&stop, taken](const std::string&) {
            stop = taken;
            return std::string("stop");
        };
    };
    OptionsStop help;
    help.help = true;
    help.message = program.usage;
    OptionsStop version;
    version.version = true;
    version.message = std::string(program.name) + " " VARNEL_VERSION "\n";
    std::vector<ProgramOption> rows(table.begin(), table.end());
    rows.push_back({"--help", stop_with(help), false});
    rows.push_back({"-h", stop_with(help), false});
    rows.push_back({"--version", stop_with(version), false});
    const auto refusal = platform::scan_option_table(arguments, rows);
    if (!refusal) return std::nullopt;
    using Kind = platform::OptionRefusal::Kind;
    const bool stop_row = refusal->name == "--help" || refusal->name == "-h" || refusal->name == "--version";
    switch (refusal->kind) {
        case Kind::refused_value:
            // A filled stop means the refusal came from a help or version row; otherwise the error
            // is the row's own.
            if (stop) return stop;
            return refuse_options(program, refusal->error);
        case Kind::needs_value: return refuse_options(program, refusal->name + " needs a value");
        case Kind::takes_no_value:
            // A value given to one of the three added rows is reported as an unknown option.
            if (stop_row) return refuse_options(program, "unknown option: " + refusal->name);
            return refuse_options(program, refusal->name + " takes no value");
        case Kind::unknown: break;
    }
    return refuse_options(program, "unknown option: " + refusal->name);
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
        // For "[::1]:2034" close is 4, so the host is the 3 characters "::1" and the rest is
        // ":2034".
        host = std::string_view(text).substr(1, close - 1);
        const std::string_view rest = std::string_view(text).substr(close + 1);
        // After the bracket comes nothing or a colon with a valid port; "[::1]x" and "[::1]:" are
        // refused.
        if (!rest.empty() && (!rest.starts_with(':') || !parse_port(rest.substr(1), port))) return false;
        if (!platform::parse_ip_address(host, address) || !address.is_ipv6()) return false;
    } else if (!platform::parse_ip_address(text, address) || !address.is_ipv6()) {
        // IPv4, with or without a port: an IPv6 address with a port has its brackets.
        const auto colon = text.rfind(':');
        if (colon != std::string::npos) {
            host = std::string_view(text).substr(0, colon);
            if (!parse_port(std::string_view(text).substr(colon + 1), port)) return false;
        }
        // A colon left in the host means more than one in the text: "1:2:3" splits into "1:2" and
        // port 3 and is refused here.
        if (host.find(':') != std::string_view::npos || !platform::parse_ip_address(host, address)) return false;
    }
    address = address.unmapped();
    return true;
}

bool parse_listen_address(const std::string& text, std::uint16_t default_port,
                          std::uint32_t& address, std::uint16_t& port) {
    platform::IpAddress parsed;
    // The call has already turned an IPv6 address that carries an IPv4 one into the latter, so
    // only a true IPv6 address is refused. address is written on success only, while port may have
    // changed.
    if (!parse_listen_address(text, default_port, parsed, port) || parsed.is_ipv6()) return false;
    address = parsed.ipv4();
    return true;
}

}  // namespace varnel::agent
