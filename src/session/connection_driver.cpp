// The connection driver: every step of a connection, the attempts to connect again after a
// dropped link, and the message box on every way out.
#include "session/connection_driver.h"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/console.h"
#include "platform/error_slot.h"
#include "platform/key_event.h"
#include "platform/socket.h"
#include "platform/wait.h"
#include "platform/tls.h"
#include "protocol/connection.h"
#include "protocol/known_servers.h"
#include "protocol/login.h"
#include "protocol/login_failure.h"
#include "protocol/message_queue.h"
#include "protocol/session.h"
#include "session/dispatch.h"
#include "session/loop_state.h"
#include "session/notice_box.h"
#include "session/outage.h"
#include "session/outgoing.h"
#include "session/screen_list.h"
#include "session/screen_title.h"
#include "session/screen_update.h"
#include "session/session_loop.h"

namespace varnel::session {
namespace {

// What a session leaves for the next connection when its link drops.
struct ResumePoint {
    std::optional<std::string> screen_name;  // the screen watched at the end, when it had a name
    std::string server_name;
    int sync_mode = 0;
    protocol::TransportState transport;  // a private session is resumed only with the same key

    TitleParts title() const {
        return {.sync_mode = sync_mode == 1,
                .server_name = server_name,
                .screen_name = screen_name ? std::string_view(*screen_name) : "",
                .not_private = !transport.is_private,
                .private_to_relay = transport.relay_private};
    }
};

// A connection made again: where to pick up, and the outage whose keys are still to drop.
struct Resuming {
    const ResumePoint& point;
    Outage& outage;
};

struct ConnectionOutcome {
    bool began = false;  // the login passed and the session loop ran
    // The password was refused, or the user would not log in to a changed server: trying
    // again would only meet the same answer.
    bool refused = false;
    bool cancelled = false;  // the user pressed Escape while the connect was under way
    int result = 1;  // for a connection that never began: 1 or the relay exchange's result
    SessionEnd end = SessionEnd::failed;
    ResumePoint resume;
};

// Closes what an opened connection holds, on every way out, a thrown one included: the screen
// list first, since a pop-up still finishing on it waits on the session's receiver thread.
class OpenConnection {
public:
    OpenConnection() = default;
    ~OpenConnection() {
        protocol::set_reply_interrupt({});  // its callback reads this call's console
        screen_list_destroy();
        protocol::session_close();
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
};

int start_screen_list(protocol::Message first_list) {
    screen_list_create();
    return dispatch_message(std::move(first_list));
}

// A first list that is to start the named screen: that one when listed, else the server's
// active one as with no name. `found` says which.
int choose_screen_list(protocol::Message first_list, const std::optional<std::string>& name, bool& found) {
    screen_list_create();
    ScreenList& list = screen_list();
    std::lock_guard lock(list.screen_lock);
    if (screen_list_update(first_list) != 0) return 1;
    found = false;
    if (name) {
        if (int named = screen_index_by_name(*name); named != NO_SCREEN) {
            list.current = named;
            found = true;
        }
    }
    if (const auto watched = current_screen_id()) outgoing().screen_start(*watched);
    return 0;
}

// The first list of a connection made again: the screen watched before, found by its name, or
// the server's active one when that name is gone.
int resume_screen_list(protocol::Message first_list, const std::optional<std::string>& name) {
    bool found = false;
    return choose_screen_list(std::move(first_list), name, found);
}

// Read before the list and the server texts go; the list under its lock, since a pop-up the
// link's end closed may still be finishing.
ResumePoint resume_point(const protocol::Session& session) {
    ResumePoint point;
    {
        std::lock_guard lock(screen_list().screen_lock);
        if (const ScreenEntry* watched = current_screen()) point.screen_name = watched->name;
    }
    point.server_name = session.server_name.value_or("");
    point.sync_mode = loop_state().sync_mode.load();
    point.transport = protocol::session_transport();
    return point;
}

// The known-servers lines that could not be read, gathered while the login reads the file (it
// may read it more than once) and told once a run: every connection meets the same lines.
struct FileProblems {
    std::vector<std::string> untold;
    std::set<std::string> told;
};

FileProblems& file_problems() {
    static FileProblems problems;
    return problems;
}

void note_file_problem(const std::string& problem) {
    FileProblems& problems = file_problems();
    if (problems.told.contains(problem) || std::ranges::find(problems.untold, problem) != problems.untold.end()) return;
    problems.untold.push_back(problem);
}

void tell_file_problems(const ConnectionSettings& settings) {
    FileProblems& problems = file_problems();
    if (problems.untold.empty() || !settings.tell_file_problems) return;
    settings.tell_file_problems(problems.untold);
    problems.told.insert(problems.untold.begin(), problems.untold.end());
    problems.untold.clear();
}

// "Authorization failure" alone reads like a wrong password: a peer that is no console server at
// all is named as such under it, in the words script mode uses.
void tell_what_the_peer_is(const std::string& peer_address) {
    if (platform::error_text() != protocol::AUTHORIZATION_FAILURE_TEXT) return;
    if (auto peer = protocol::current_peer_not_a_console_server(peer_address)) platform::set_error_detail(*peer);
}

// From the open Session to the end of its loop; the receiver thread is running throughout.
ConnectionOutcome run_open_session(const ConnectionRequest& request, const ConnectionSettings& settings,
                                   bool relay_in_use, const std::string& peer_address, const Resuming* resuming) {
    ConnectionOutcome outcome;
    // Escape while the relay or the server has yet to answer gives up, as during the connect.
    const auto given_up = [&outcome] {
        if (!protocol::reply_wait_cancelled()) return false;
        platform::clear_error();
        outcome.cancelled = true;
        return true;
    };
    if (relay_in_use) {
        const int relay_result =
            protocol::proxy_handshake(request.server_text, request.port, request.spx_flag);
        if (relay_result != 0) {
            tell_file_problems(settings);
            if (!given_up()) outcome.result = relay_result;
            return outcome;
        }
    }
    protocol::FirstScreenListHandler first_list = start_screen_list;
    // Stays true unless a screen was asked for by name and the server did not list it.
    bool screen_found = true;
    if (!resuming && !request.screen_name.empty()) {
        first_list = [&request, &screen_found](protocol::Message message) {
            return choose_screen_list(std::move(message), request.screen_name, screen_found);
        };
    }
    if (resuming) {
        first_list = [resuming](protocol::Message message) {
            return resume_screen_list(std::move(message), resuming->point.screen_name);
        };
    }
    const protocol::LoginResult login = protocol::login(request.password, relay_in_use, first_list);
    tell_file_problems(settings);
    if (login != protocol::LoginResult::accepted) {
        if (!given_up()) {
            outcome.refused = login == protocol::LoginResult::refused;
            if (login == protocol::LoginResult::failed) tell_what_the_peer_is(peer_address);
        }
        return outcome;
    }
    protocol::set_reply_interrupt({});  // the session loop reads the console itself
    // The first session only: a reconnect goes on as the user already knows.
    if (!resuming && protocol::session_transport().plain_unannounced && settings.tell_not_private) {
        settings.tell_not_private(protocol::tls_policy().endpoint);
    }
    if (!screen_found && settings.tell_screen_missing) settings.tell_screen_missing(request.screen_name);
    if (resuming) {
        resuming->outage.session_began();
        // The old screen stays in view, marked stale, and takes no keys until the new one comes.
        loop_state().keys_held.store(true);
        platform::console().set_title(compose_stale_title(resuming->point.title()));
    }
    outcome.began = true;
    outcome.end = session_loop();
    outcome.resume = resume_point(*protocol::current_session());
    return outcome;
}

// SPX is only the relay's way to the server: without a relay it changes nothing.
bool relay_over_spx(const ConnectionRequest& request) { return !request.relay_text.empty() && request.spx_flag; }

// What the login does with a TLS offer.
void set_transport_policy(const ConnectionRequest& request, const ConnectionSettings& settings,
                          const Resuming* resuming) {
    protocol::TlsPolicy policy =
        protocol::server_tls_policy(request.server_text, request.port, relay_over_spx(request), settings.tls_ca_file);
    protocol::add_relay_to_policy(policy, request.relay_text);
    if (resuming) {
        // Nobody is asked in the middle of an outage: the keys must be the ones seen before.
        policy.require_tls = resuming->point.transport.is_private;
        policy.expected_fingerprint = resuming->point.transport.fingerprint;
        policy.relay.require_tls = resuming->point.transport.relay_private;
        policy.relay.expected_fingerprint = resuming->point.transport.relay_fingerprint;
        if (!resuming->point.transport.is_private) {
            // The clear was chosen, or allowed, for the session before: it goes on as before.
            policy.clear = protocol::TlsPolicy::Clear::allowed;
            policy.previous_plain = resuming->point.transport.greeting;
            if (settings.confirm_changed_server && request.password) {
                const std::string_view password = *request.password;
                policy.confirm_plain_server = [&settings, password](const std::string& why) {
                    return settings.confirm_changed_server(why, password);
                };
            }
        }
    } else {
        policy.ask = settings.ask_about_key;
        policy.tls_announced = request.tls_announced;
        policy.allow_plain = settings.allow_plain;
        policy.ask_plain = settings.ask_about_plain;
    }
    if (settings.require_tls) policy.clear = protocol::TlsPolicy::Clear::refused;
    if (settings.tell_file_problems) policy.report_file_problem = note_file_problem;
    protocol::set_tls_policy(std::move(policy));
    protocol::current_session()->take_tls_offer = platform::tls_available();
    protocol::current_session()->take_relay_tls_offer = platform::tls_available() && !request.relay_text.empty();
}

// The server's address, or the relay's when one is in use.
int select_endpoint(const ConnectionRequest& request, protocol::Endpoint& endpoint) {
    return protocol::select_endpoint(request.server_text, request.port, request.relay_text, endpoint);
}

// A host that never answers would otherwise leave a blank screen for minutes.
void show_connecting(const ConnectionRequest& request, const protocol::Endpoint& endpoint) {
    const protocol::EndpointText target = protocol::split_endpoint(request.server_text);
    // An IPv6 host in brackets, as the user writes it with a port.
    const bool ipv6 = target.host.find(':') != std::string::npos;
    std::string text = "Connecting to " + (ipv6 ? "[" + target.host + "]" : target.host) + ":" +
                       std::to_string(protocol::server_port(target, request.port, relay_over_spx(request)));
    if (endpoint.relay_in_use) text += " via relay " + platform::format_ip_endpoint(endpoint.address, endpoint.port);
    show_notice_box(text + "...", "Escape cancels");
    platform::console().flush();  // the connect waits on the socket, where nothing refreshes
}

// Takes every pending input record: true when one was Escape. Other keys typed while the connect
// is under way are dropped: no session is there yet to take them.
bool escape_pressed() {
    platform::Console& console = platform::console();
    platform::Waitable* input[] = {&console.input_waitable()};
    bool escape = false;
    while (platform::wait_any_for(input, 0) == 0) {
        const platform::InputRecord record = console.read_input();
        if (record.is_key_down() && record.key.virtual_key == platform::VK_ESCAPE) escape = true;
    }
    return escape;
}

ConnectionOutcome run_connection(const ConnectionRequest& request,
                                 const ConnectionSettings& settings,
                                 const protocol::Endpoint& endpoint, const Resuming* resuming) {
    show_connecting(request, endpoint);
    // Keys typed before the connect began are the session's, read by it in order; Escape is
    // watched for only when none is waiting.
    platform::Waitable& input = platform::console().input_waitable();
    platform::Waitable* pending[] = {&input};
    const bool typed_ahead = platform::wait_any_for(pending, 0) == 0;
    const protocol::ConnectWait wait{.time_limit_ms = settings.connect_timeout_ms,
                                     .interrupt = typed_ahead ? nullptr : &input,
                                     .cancelled = escape_pressed,
                                     .to_relay = endpoint.relay_in_use};
    if (const int opened = protocol::open_connection(endpoint.addresses, endpoint.port, wait); opened != 0) {
        ConnectionOutcome outcome;
        outcome.cancelled = opened == protocol::CONNECT_CANCELLED;
        return outcome;
    }
    const OpenConnection connection;
    protocol::set_reply_interrupt({typed_ahead ? nullptr : &input, escape_pressed});
    set_transport_policy(request, settings, resuming);
    protocol::session_open();
    start_loop_state(resuming ? resuming->point.sync_mode : settings.sync_flag);
    // Whatever was shown between sessions (a notice, the outage's count-down) is painted over whole.
    note_console_drawn_over();
    forget_notice_box();
    return run_open_session(request, settings, endpoint.relay_in_use,
                            platform::format_ip_endpoint(endpoint.address, endpoint.port), resuming);
}

// One attempt of an outage, from the name's resolution on: the address may have changed.
ConnectionOutcome attempt_connection(const ConnectionRequest& request,
                                     const ConnectionSettings& settings, const Resuming& resuming) {
    protocol::Endpoint endpoint;
    if (select_endpoint(request, endpoint) != 0) return {};
    return run_connection(request, settings, endpoint, &resuming);
}

// Connects again after each dropped link until a session ends another way, the user gives up
// or the password is refused. The error slot ends as the user is to see it: the drop's own
// text after giving up, the refusal, or what ended the last session.
void reconnect(const ConnectionRequest& request, const ConnectionSettings& settings,
               ResumePoint resume) {
    Outage outage(settings.reconnect_delays);
    const Resuming resuming{resume, outage};
    for (;;) {
        // The last screen stays in view, without a pop-up the link's end closed unanswered.
        repaint_screen();
        const std::string drop_error = platform::error_text();
        ConnectionOutcome outcome;
        while (!outcome.began) {
            if (!outage.wait_for_next_attempt(resume.title())) {
                platform::clear_error();
                if (!drop_error.empty()) platform::set_error(drop_error);
                return;
            }
            platform::clear_error();
            outcome = attempt_connection(request, settings, resuming);
            if (outcome.refused) return;
            if (outcome.cancelled) {
                if (!drop_error.empty()) platform::set_error(drop_error);
                return;
            }
        }
        if (outcome.end != SessionEnd::link_lost) return;
        resume = outcome.resume;
    }
}

// What the connecting notice covered comes back first: the box is drawn as on a screen of its own.
void show_error_box(const ConnectionSettings& settings) {
    take_down_notice_box();
    if (settings.show_error_box) settings.show_error_box();
}

}  // namespace

int connect_and_run(const ConnectionRequest& request, const ConnectionSettings& settings) {
    protocol::Endpoint endpoint;
    // Resolution comes first: a name that does not resolve opens and sends nothing.
    if (select_endpoint(request, endpoint) != 0) {
        show_error_box(settings);
        return 1;
    }
    platform::clear_error();
    int result = 1;
    try {
        protocol::session_create();
        ConnectionOutcome outcome = run_connection(request, settings, endpoint, nullptr);
        if (settings.reconnect_flag && outcome.began && outcome.end == SessionEnd::link_lost) {
            reconnect(request, settings, outcome.resume);
        }
        result = outcome.began ? 0 : outcome.result;
    } catch (const std::system_error& failure) {
        // The system refused a descriptor or a thread: shown like any failure to connect.
        platform::set_error(failure.what());
    }
    show_error_box(settings);
    protocol::session_release();
    protocol::set_tls_policy({});  // its callbacks name this call's settings
    return result;
}

}  // namespace varnel::session
