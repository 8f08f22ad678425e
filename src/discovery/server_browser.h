// The program's home screen: discovered servers in a list, the host and password prompts, the way out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/server_discovery.h"
#include "platform/secret_text.h"

namespace varnel::discovery {

// What the browser needs from the layers above it; the shell supplies the console surface and the
// connection driver, tests supply fakes.
struct BrowserHooks {
    std::function<void(std::uint16_t attribute)> clear_screen;
    std::function<void()> draw_title_bar;
    // Connects to the host with the password and runs the session; port in host byte order, 0 for
    // the default. announced_tls: the server said it offers TLS, so a greeting without the offer
    // is no longer its own. 0 when a session ran; otherwise the failure has already been shown.
    // The password stays the browser's, which wipes it once the call returns.
    std::function<int(const std::string& host, std::optional<std::string_view> password,
                      std::uint16_t port, bool announced_tls)>
        connect;
    // For a row the shell put in the list itself (a saved server), by the name it shows: connects
    // with that server's own settings and runs the session, calling `ask_password` only when the
    // server has no password command of its own. None for any other row, which the browser
    // connects as it was announced.
    std::function<std::optional<int>(std::string_view name,
                                     const std::function<std::optional<platform::SecretText>()>& ask_password)>
        connect_row;
};

// With a host: asks for the password and connects once. Without: discovers servers with the
// lookup and lets the user pick one, type a host, or leave through the exit question. Returns
// when the user leaves. Main thread.
void run_browser(const char* host, const ServiceLookup& lookup, const BrowserHooks& hooks);

}  // namespace varnel::discovery
