// The key options of both programs.
#include "agent/common/tls_options.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace varnel::agent {

namespace {

// Supplies the option scan with rows for the key options, each with a callback that writes into
// the caller's settings and returns an error text, empty when the value is taken. take_mode()
// looks --tls up in this table, whose last entry must stay remote-required because it is left out
// by shortening the range. tls_key_options_problem() belongs after the scan, since --tls-cert and
// --tls-key may come in either order.
constexpr std::pair<std::string_view, TlsMode> MODES[] = {
    {"on", TlsMode::on},
    {"off", TlsMode::off},
    {"required", TlsMode::required},
    {"remote-required", TlsMode::remote_required},
};

std::string take_mode(TlsMode& mode, bool remote_required_allowed, const std::string& value) {
    const std::size_t offered = remote_required_allowed ? std::size(MODES) : std::size(MODES) - 1;
    const auto end = MODES + offered;
    const auto found = std::find_if(MODES, end, [&](const auto& entry) { return entry.first == value; });
    if (found != end) {
        mode = found->second;
        return {};
    }
    std::string names;
    for (std::size_t i = 0; i < offered; ++i) {
        // Three modes read "on, off or required", four read "on, off, required or
        // remote-required": only the last name gets " or ".
        if (i > 0) names += i + 1 == offered ? " or " : ", ";
        names += MODES[i].first;
    }
    return "--tls takes " + names + ": " + value;
}

}  // namespace

std::vector<ProgramOption> tls_key_options(AgentTlsSettings& settings, bool& print_fingerprint,
                                           bool remote_required_allowed) {
    // The inner callback refers to the settings field itself, not to anything local to into(), so
    // it still works after into() has returned.
    auto into = [](std::string& field) {
        return [&field](const std::string& value) {
            field = value;
            return std::string();
        };
    };
    return {
        {"--tls",
         [&settings, remote_required_allowed](const std::string& value) {
             return take_mode(settings.mode, remote_required_allowed, value);
         }},
        {"--tls-cert", into(settings.certificate_file)},
        {"--tls-key", into(settings.key_file)},
        {"--state-dir", into(settings.state_folder)},
        {"--fingerprint",
         [&print_fingerprint](const std::string&) {
             print_fingerprint = true;
             return std::string();
         },
         false},
    };
}

std::string tls_key_options_problem(const AgentTlsSettings& settings) {
    // One without the other would leave us guessing which key the certificate belongs to.
    if (settings.certificate_file.empty() != settings.key_file.empty()) return "--tls-cert and --tls-key go together";
    return {};
}

}  // namespace varnel::agent
