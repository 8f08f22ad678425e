// Endpoint selection, name resolution, the TCP connect and the relay exchange.
#include "protocol/connection.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/check.h"
#include "platform/error_slot.h"
#include "platform/socket.h"
#include "protocol/message_queue.h"
#include "protocol/relay_refusal.h"
#include "protocol/senders.h"
#include "protocol/session.h"
#include "protocol/tls_offer.h"
#include "protocol/tls_upgrade.h"

namespace varnel::protocol {
namespace {

std::atomic<int> reply_timeout{DEFAULT_REPLY_TIMEOUT_MS};

// inet_addr's failure value. It is also the broadcast address, which a connection can never use.
constexpr std::uint32_t ADDRESS_NONE = 0xFFFFFFFF;

struct ConnectFailure {
    int code;
    const char* text;
};

// Connect failures with a text of their own; any other code is shown as a number.
constexpr ConnectFailure CONNECT_FAILURES[] = {
    {platform::socket_error::address_not_available, "Invalid address"},
    {platform::socket_error::connection_refused, "Connection refused"},
};

// ": connection timed out" after a number the words know; nothing after one they do not.
std::string words_after(int code) {
    const std::string words = platform::socket_error_words(code);
    return words.empty() ? std::string() : ": " + words;
}

// The system's text first, as it always reads; then the reason in words where the text has only
// a number, and whose address it was when it was the relay's.
void report_connect_failure(int code, const ConnectWait& wait, const platform::IpAddress& address,
                            std::uint16_t port) {
    std::string text;
    for (const ConnectFailure& failure : CONNECT_FAILURES) {
        if (failure.code == code) text = failure.text;
    }
    if (text.empty()) text = "Error connecting (" + std::to_string(code) + ")" + words_after(code);
    if (wait.to_relay) {
        // Its address when the slot has room for it; that it was the relay, always.
        const std::string named = " (relay " + platform::format_ip_endpoint(address, port) + ")";
        text += text.size() + named.size() <= platform::ERROR_TEXT_MAX ? named : std::string(" (relay)");
    }
    platform::set_error(text);
}

// Connects in deadline mode, asking whether to give up each time the interrupt is signalled.
platform::SocketWait connect_within(platform::Socket& socket, const platform::IpAddress& address,
                                    std::uint16_t port, const ConnectWait& wait, platform::SocketDeadline deadline,
                                    bool& cancelled) {
    platform::SocketWait waited = socket.connect_until(address, port, wait.interrupt, deadline);
    while (waited == platform::SocketWait::stopped) {
        if (wait.cancelled && wait.cancelled()) {
            cancelled = true;
            return waited;
        }
        waited = socket.finish_connect_until(wait.interrupt, deadline);
    }
    return waited;
}

// The server behind the relay, with its port settled.
EndpointText relay_target(const std::string& server_text, std::uint16_t caller_port,
                          int spx_flag) {
    EndpointText target = split_endpoint(server_text);
    target.port = server_port(target, caller_port, spx_flag != 0);
    return target;
}

// Waits for PROXY_READY and takes it, and its offer of TLS. False (with the text written) for
// anything else, silence included.
// `of_this_family` says whether the relay made the TLS offer, which only relays that also
// tell why they refuse make.
bool relay_greeted(bool& of_this_family) {
    bool timed_out = false;
    const std::optional<Message> greeting = wait_message_for(reply_timeout_ms(), timed_out);
    if (!greeting || greeting->type != PROXY_READY) {
        platform::set_error("Proxy connect failure");
        return false;
    }
    of_this_family = relay_offers_tls(greeting->payload);
    // A relay that is a TLS end hears the target's name inside TLS; the error slot says why not.
    return settle_relay_transport(*greeting) != TransportStep::refused;
}

// Waits for the first message after PROXY_CONNECT without taking it; the login takes it.
bool relay_answered(const EndpointText& target) {
    Session* session = current_session();
    VARNEL_CHECK(session != nullptr && session->receiver_thread.started() && "session_open first");
    const int woken_by = wait_for_reply(reply_timeout_ms());
    if (woken_by < 0) {
        platform::set_error("Proxy connect timeout");
        return false;
    }
    // The flag alone could be stale: a relay that closes right after PROXY_READY may have ended
    // the receiver before the flag was cleared. A queued message is the relay's answer.
    const std::string failure = "Proxy could not connect to " + target.host + ":" + std::to_string(target.port);
    if (woken_by == 0 && queue_has_message()) {
        // A relay that was asked why it refuses says so before it closes.
        const std::optional<std::string> reason = parse_proxy_refused(*queue_peek());
        if (!reason) return true;
        platform::set_error(failure + ": " + *reason);
        return false;
    }
    // A relay of the original kind only closes, so its reason stays in its log.
    platform::set_error(failure + " (see the relay's log)");
    return false;
}

}  // namespace

int reply_timeout_ms() { return reply_timeout.load(); }

void set_reply_timeout_ms(int timeout_ms) { reply_timeout.store(timeout_ms); }

EndpointText split_endpoint(std::string_view text) {
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        const std::string_view after = close == std::string_view::npos ? text : text.substr(close + 1);
        if (close != std::string_view::npos && after.empty()) {
            return EndpointText{std::string(text.substr(1, close - 1)), 0, false};
        }
        if (close != std::string_view::npos && after.starts_with(':')) {
            return EndpointText{std::string(text.substr(1, close - 1)), resolve_port(after.substr(1)), true};
        }
        return EndpointText{std::string(text), 0, false};
    }
    platform::IpAddress whole;
    if (text.find(':') != text.rfind(':') && platform::parse_ip_address(text, whole)) {
        return EndpointText{std::string(text), 0, false};
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return EndpointText{std::string(text), 0, false};
    return EndpointText{std::string(text.substr(0, colon)), resolve_port(text.substr(colon + 1)),
                        true};
}

std::uint16_t server_port(const EndpointText& server, std::uint16_t caller_port, bool relay_over_spx) {
    if (server.port != 0) return server.port;
    if (!server.had_port && caller_port != 0) return caller_port;
    return relay_over_spx ? DEFAULT_SPX_SERVER_PORT : DEFAULT_SERVER_PORT;
}

std::uint16_t relay_port(const EndpointText& relay) { return relay.port != 0 ? relay.port : DEFAULT_RELAY_PORT; }

std::uint16_t resolve_port(std::string_view port_text) {
    const std::string text(port_text);
    // strtol's reading (white space, sign, digits, saturation) and then its low 16 bits.
    const auto port = static_cast<std::uint16_t>(std::strtol(text.c_str(), nullptr, 10));
    if (port != 0) return port;
    std::uint16_t service_port = 0;
    if (platform::resolve_service_port(text, "tcp", service_port) == 0) return service_port;
    return 0;
}

bool resolve_address(const std::string& host, std::vector<platform::IpAddress>& addresses) {
    std::uint32_t numeric = ADDRESS_NONE;
    if (platform::parse_ipv4_address(host, numeric)) {
        if (numeric == ADDRESS_NONE) return false;
        addresses.assign(1, numeric);
        return true;
    }
    std::vector<platform::IpAddress> found;
    if (platform::resolve_host(host, found) != 0) return false;
    std::erase(found, platform::IpAddress(ADDRESS_NONE));
    if (found.empty()) return false;
    addresses = std::move(found);
    return true;
}

int select_endpoint(const std::string& server_text, std::uint16_t caller_port,
                    const std::string& relay_text, Endpoint& endpoint) {
    if (!relay_text.empty()) {
        const EndpointText relay = split_endpoint(relay_text);
        if (!resolve_address(relay.host, endpoint.addresses)) {
            platform::set_error_format("Unable to resolve proxy hostname %s", relay.host.c_str());
            return 1;
        }
        endpoint.address = endpoint.addresses.front();
        endpoint.port = relay_port(relay);
        endpoint.relay_in_use = true;
        return 0;
    }
    const EndpointText server = split_endpoint(server_text);
    if (!resolve_address(server.host, endpoint.addresses)) {
        platform::set_error_format("Unable to resolve hostname %s", server.host.c_str());
        return 1;
    }
    endpoint.address = endpoint.addresses.front();
    endpoint.port = server_port(server, caller_port, false);
    endpoint.relay_in_use = false;
    return 0;
}

int open_connection(std::span<const platform::IpAddress> addresses, std::uint16_t port, const ConnectWait& wait) {
    Session* session = current_session();
    VARNEL_CHECK(session != nullptr && "session_create first");
    VARNEL_CHECK(!addresses.empty() && "resolve_address gives at least one address");
    // One time limit for all of a name's addresses: the user waits for the host, not for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.time_limit_ms);
    int code = 0;
    const platform::IpAddress* failed_at = &addresses.front();
    for (const platform::IpAddress& address : addresses) {
        session->socket = platform::Socket::open_tcp(platform::SocketMode::deadlines, address.family());
        if (!session->socket.valid()) {
            const int failure = platform::last_socket_error();
            platform::set_error_format("Error creating socket (%d)%s", failure, words_after(failure).c_str());
            return 1;
        }
        bool cancelled = false;
        const platform::SocketWait waited = connect_within(session->socket, address, port, wait, deadline, cancelled);
        if (cancelled) {
            session->socket.close();
            return CONNECT_CANCELLED;
        }
        code = platform::last_socket_error();
        if (waited == platform::SocketWait::ready) {
            // The session's receiver and senders block; only the connect had to be given up.
            code = session->socket.set_mode(platform::SocketMode::blocking);
        } else if (waited == platform::SocketWait::timed_out) {
            code = platform::record_socket_error(platform::socket_error::timed_out);
        }
        if (code == 0) {
            session->connected_address = address;
            return 0;
        }
        session->socket.close();
        failed_at = &address;
        if (waited == platform::SocketWait::timed_out) break;  // the limit is spent for the rest too
    }
    report_connect_failure(code, wait, *failed_at, port);
    return 1;
}

int open_connection(const platform::IpAddress& address, std::uint16_t port, const ConnectWait& wait) {
    return open_connection(std::span(&address, 1), port, wait);
}

int proxy_handshake(const std::string& server_text, std::uint16_t caller_port, int spx_flag) {
    bool of_this_family = false;
    if (!relay_greeted(of_this_family)) return 1;
    const EndpointText target = relay_target(server_text, caller_port, spx_flag);
    connection_closed.store(0);
    if (send_proxy_connect(target.host, target.port, spx_flag, of_this_family) != 0) {
        platform::set_error("Proxy connect failure");
        return 1;
    }
    return relay_answered(target) ? 0 : 1;
}

}  // namespace varnel::protocol
