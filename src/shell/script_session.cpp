// Script mode's own connection: the driver's steps without the console, the session loop or a
// pop-up; server keys are decided by the command line, never by asking.
#include "shell/script_session.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/error_slot.h"
#include "platform/tls.h"
#include "protocol/connection.h"
#include "protocol/known_servers.h"
#include "protocol/login.h"
#include "protocol/message_queue.h"
#include "protocol/screen_decoder.h"
#include "protocol/senders.h"
#include "protocol/session.h"
#include "protocol/tls_upgrade.h"
#include "session/screen_list.h"
#include "shell/script_options.h"

namespace varnel::shell {
namespace {

using Clock = std::chrono::steady_clock;

ScriptOutcome failed(int status, std::string error) {
    ScriptOutcome outcome;
    outcome.status = status;
    outcome.error = std::move(error);
    return outcome;
}

// A login refused for the known-servers file's sake (refused, or a key not written) is the
// user's to mend, as an unreadable config is: status 1, not a connection failure.
int refusal_status() {
    return protocol::session_transport().known_servers_failed ? SCRIPT_USAGE : SCRIPT_CONNECTION_FAILED;
}

std::string slot_text_or(const char* fallback) {
    const std::string text = platform::error_text();
    return text.empty() ? fallback : text;
}

// Standard error, never a question: nobody is there to answer it.
bool decide_key(const protocol::KeyQuestion& question, bool accept_new) {
    const std::string named = (question.relay ? "the relay " : "") + question.endpoint;
    if (question.kind == protocol::KeyQuestion::Kind::changed) {
        std::fprintf(stderr,
                     "varnel: the key of %s has changed: it shows %s, %s line %d remembers another; refused\n",
                     named.c_str(), question.fingerprint.c_str(), question.file.c_str(), question.line);
        return false;
    }
    if (!accept_new) {
        std::fprintf(stderr, "varnel: %s shows a key not seen before (%s); give --accept-new-key to trust it\n",
                     named.c_str(), question.fingerprint.c_str());
        return false;
    }
    std::fprintf(stderr, "varnel: trusting the new key of %s: %s\n", named.c_str(),
                 question.fingerprint.c_str());
    return true;
}

// Nobody is asked in script mode: a server in the clear needs a plain line or --allow-plain.
protocol::PlainAnswer refuse_plain(const protocol::PlainQuestion& question) {
    std::fprintf(stderr,
                 "varnel: %s does not offer a private session: anyone on the network could read it and try the "
                 "password; nothing was sent (give --allow-plain, or set AllowPlain yes for the saved server, to "
                 "log in in the clear)\n",
                 question.endpoint.c_str());
    return protocol::PlainAnswer::refuse;
}

void set_policy(const ScriptRequest& request) {
    protocol::TlsPolicy policy = protocol::server_tls_policy(request.server_text, request.port, request.tls_ca_file);
    protocol::add_relay_to_policy(policy, request.relay_text);
    const bool accept_new = request.accept_new_key;
    policy.ask = [accept_new](const protocol::KeyQuestion& question) { return decide_key(question, accept_new); };
    policy.report_file_problem = [](const std::string& problem) {
        std::fprintf(stderr, "varnel: %s (skipped, and kept in the file)\n", problem.c_str());
    };
    policy.allow_plain = request.allow_plain;
    policy.ask_plain = refuse_plain;
    if (request.require_tls) policy.clear = protocol::TlsPolicy::Clear::refused;
    protocol::set_tls_policy(std::move(policy));
    protocol::current_session()->take_tls_offer = platform::tls_available();
    protocol::current_session()->take_relay_tls_offer = platform::tls_available() && !request.relay_text.empty();
}

int take_first_list(protocol::Message message) {
    session::screen_list_create();
    std::lock_guard lock(session::screen_list().screen_lock);
    return session::screen_list_update(message);
}

// The screen asked for, or the active one (else the first); none when the list has no such screen.
std::optional<std::uint32_t> choose_screen(const ScriptRequest& request, std::string& error) {
    session::ScreenList& list = session::screen_list();
    std::lock_guard lock(list.screen_lock);
    int index = session::NO_SCREEN;
    if (request.screen_name) {
        index = session::screen_index_by_name(*request.screen_name);
        if (index == session::NO_SCREEN) error = "screen not found: " + *request.screen_name;
    } else {
        index = session::screen_index_of(list.active_id);
        if (index == session::NO_SCREEN && !list.entries.empty()) index = 0;
        if (index == session::NO_SCREEN) error = "the server lists no screen";
    }
    if (index == session::NO_SCREEN) return std::nullopt;
    return list.entries[static_cast<std::size_t>(index)].id;
}

void copy_list(ScreenSnapshot& snapshot) {
    session::ScreenList& list = session::screen_list();
    std::lock_guard lock(list.screen_lock);
    snapshot.active_id = list.active_id;
    snapshot.screens.clear();
    for (const session::ScreenEntry& entry : list.entries) {
        snapshot.screens.push_back({entry.id, entry.name.value_or("")});
        if (entry.id == snapshot.screen_id && snapshot.screen_name.empty()) snapshot.screen_name = entry.name.value_or("");
    }
}

// Row by row first, so that ^ and $ mean a row's ends as they do for grep; then the rows joined
// by newlines, for a pattern that spans rows.
bool text_matches(const ScreenSnapshot& snapshot, const std::regex& pattern, const platform::CodePageGlyphs& glyphs) {
    std::string text;
    for (const std::string& row : screen_rows(snapshot.image, glyphs)) {
        if (std::regex_search(row, pattern)) return true;
        text += row + '\n';
    }
    return std::regex_search(text, pattern);
}

// Applies the screen's updates until the condition holds. The image is only whole once a full
// one has come: deltas before it are acknowledged and dropped.
ScriptOutcome watch_screen(const ScriptRequest& request, std::uint32_t screen_id,
                           const platform::CodePageGlyphs& glyphs) {
    ScriptOutcome outcome;
    outcome.snapshot.screen_id = screen_id;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(request.timeout_ms);
    bool whole = false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        bool timed_out = left <= 0;
        std::optional<protocol::Message> message;
        if (!timed_out) message = protocol::wait_message_for(static_cast<int>(left), timed_out);
        if (timed_out) {
            if (!whole) return failed(SCRIPT_TIMED_OUT, "no screen image came within the time-out");
            outcome.status = SCRIPT_TIMED_OUT;
            outcome.error = "the screen did not match the pattern within the time-out";
            return outcome;
        }
        if (!message) return failed(SCRIPT_CONNECTION_FAILED, slot_text_or("the server closed the connection"));
        if (message->type == protocol::SCREEN_LIST) {
            {
                std::lock_guard lock(session::screen_list().screen_lock);
                if (session::screen_list_update(*message) != 0) return failed(SCRIPT_CONNECTION_FAILED, slot_text_or("Invalid data received"));
            }
            if (session::screen_index_of(screen_id) == session::NO_SCREEN) return failed(SCRIPT_NO_SCREEN, "the screen ended");
            continue;
        }
        if (message->type == protocol::SCREEN_RELEASED && message->parameter == screen_id) {
            return failed(SCRIPT_NO_SCREEN, "the screen ended");
        }
        const bool full = message->type == protocol::SCREEN_FULL;
        if ((!full && message->type != protocol::SCREEN_DELTA) || message->parameter != screen_id) continue;
        const auto fields = protocol::read_screen_update_fields(message->payload);
        if (!fields) return failed(SCRIPT_CONNECTION_FAILED, "Invalid data received");
        protocol::ScreenImage next = outcome.snapshot.image;
        const auto kind = full ? protocol::UpdateKind::full_image : protocol::UpdateKind::delta;
        if (!protocol::apply_screen_cells(fields->coded_cells, kind, next)) {
            return failed(SCRIPT_CONNECTION_FAILED, "Invalid data received");
        }
        protocol::send_screen_ack(screen_id, fields->sequence);
        if (!full && !whole) continue;
        whole = true;
        outcome.snapshot.image = next;
        outcome.snapshot.cursor_column = fields->cursor_column;
        outcome.snapshot.cursor_row = fields->cursor_row;
        if (!request.wait_for || text_matches(outcome.snapshot, *request.wait_for, glyphs)) return outcome;
    }
}

ScriptOutcome run_logged_in(const ScriptRequest& request, const platform::CodePageGlyphs& glyphs) {
    std::string error;
    const std::optional<std::uint32_t> screen_id = choose_screen(request, error);
    if (!screen_id) return failed(SCRIPT_NO_SCREEN, error);
    for (std::uint16_t code : request.keys) protocol::send_key(*screen_id, code);
    protocol::send_screen_start(*screen_id);
    ScriptOutcome outcome = watch_screen(request, *screen_id, glyphs);
    outcome.snapshot.server_name = protocol::current_session()->server_name.value_or("");
    outcome.snapshot.is_private = protocol::session_transport().is_private;
    copy_list(outcome.snapshot);
    return outcome;
}

// What an opened connection holds, closed on every way out.
class OpenScript {
public:
    OpenScript() = default;
    ~OpenScript() {
        session::screen_list_destroy();
        protocol::session_close();
    }
    OpenScript(const OpenScript&) = delete;
    OpenScript& operator=(const OpenScript&) = delete;
};

ScriptOutcome run_connection(const ScriptRequest& request, const protocol::Endpoint& endpoint,
                             const platform::CodePageGlyphs& glyphs) {
    if (protocol::open_connection(endpoint.address, endpoint.port) != 0) {
        return failed(SCRIPT_CONNECTION_FAILED, slot_text_or("cannot connect"));
    }
    const OpenScript open;
    set_policy(request);
    protocol::session_open();
    if (endpoint.relay_in_use &&
        protocol::proxy_handshake(request.server_text, request.port, request.spx_flag) != 0) {
        return failed(refusal_status(), slot_text_or("the relay refused the connection"));
    }
    const protocol::LoginResult login = protocol::login(request.password, endpoint.relay_in_use, take_first_list);
    if (login != protocol::LoginResult::accepted) {
        return failed(refusal_status(), slot_text_or("Authorization failure"));
    }
    return run_logged_in(request, glyphs);
}

}  // namespace

ScriptOutcome run_script_session(const ScriptRequest& request, const platform::CodePageGlyphs& glyphs) {
    platform::clear_error();
    protocol::Endpoint endpoint;
    if (protocol::select_endpoint(request.server_text, request.port, request.relay_text, endpoint) != 0) {
        return failed(SCRIPT_CONNECTION_FAILED, slot_text_or("cannot resolve the server"));
    }
    ScriptOutcome outcome;
    try {
        protocol::session_create();
        outcome = run_connection(request, endpoint, glyphs);
    } catch (const std::system_error& failure) {
        outcome = failed(SCRIPT_CONNECTION_FAILED, failure.what());
    }
    protocol::session_release();
    protocol::set_tls_policy({});
    return outcome;
}

}  // namespace varnel::shell
