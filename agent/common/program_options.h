// The command line that varnel-agent and varnel-relay share: a table of options read alike, the
// listening address they both take, and what each program does when it is not to run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ip_address.h"
#include "platform/option_table.h"

namespace varnel::agent {

// One row of a program's option table (see platform/option_table.h): `--name VALUE`,
// `--name=VALUE` or a switch; `apply` returns the error for the operator, or an empty string.
// A row whose value may be left out takes the next argument only when that is no option.
using ProgramOption = platform::OptionRow;

// Whose command line it is: the name in its messages and the text that --help shows.
struct ProgramText {
    std::string_view name;  // "varnel-agent"
    std::string_view usage;
};

// The end of a command line after which the program does not run. help and version exit with
// status 0, anything else was refused and exits with status 2.
struct OptionsStop {
    std::string message;  // the usage, the version line, or the error and a line naming --help
    bool help = false;
    bool version = false;  // the message goes to standard output
};

// A program's reading of its command line: the configuration to run with, or why not.
template <class Config>
struct OptionsResult : OptionsStop {
    OptionsResult() = default;
    // So that a parser returns a stop as it is.
    OptionsResult(OptionsStop stop) : OptionsStop(std::move(stop)) {}

    std::optional<Config> config;  // empty after --help, --version or an error
};

// Applies each option through its row, in the order given. --help (or -h) and --version end the
// scan at once, wherever they stand. Returns none when every option was taken, the stop otherwise;
// a row's error refuses the command line and leaves what the earlier rows did behind.
std::optional<OptionsStop> scan_options(const std::vector<std::string>& arguments,
                                        std::span<const ProgramOption> table, const ProgramText& program);

// An error found after the scan (a missing password, options that do not go together), worded as
// the scan words its own.
OptionsStop refuse_options(const ProgramText& program, std::string_view error);

// Writes the stop's message where it belongs and returns the program's exit status.
int report_options_stop(const OptionsStop& stop);

// "ADDR:PORT", "ADDR" (on default_port) or a bare "PORT" (on 127.0.0.1). An IPv6 address takes
// brackets before a port ("[::1]:2034"), and may stand bare without one ("::"); one that carries
// an IPv4 address is that IPv4 address. False when malformed; address and port may then have
// changed.
bool parse_listen_address(const std::string& text, std::uint16_t default_port,
                          platform::IpAddress& address, std::uint16_t& port);
// The same for what may only be IPv4 (the SLP socket): an IPv6 address is refused.
bool parse_listen_address(const std::string& text, std::uint16_t default_port,
                          std::uint32_t& address, std::uint16_t& port);

}  // namespace varnel::agent
