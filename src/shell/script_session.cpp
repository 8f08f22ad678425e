// Script mode's own connection: the driver's steps without the console, the session loop or a
// pop-up; server keys are decided by the command line, never by asking.
#include "shell/script_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/error_slot.h"
#include "platform/ip_address.h"
#include "platform/tls.h"
#include "protocol/connection.h"
#include "protocol/known_servers.h"
#include "protocol/login.h"
#include "protocol/login_failure.h"
#include "protocol/message_queue.h"
#include "protocol/screen_decoder.h"
#include "protocol/senders.h"
#include "protocol/session.h"
#include "protocol/tls_upgrade.h"
#include "session/screen_list.h"
#include "shell/screen_changes.h"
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

// SPX is only the relay's way to the server: without a relay it changes nothing.
bool relay_over_spx(const ScriptRequest& request) { return !request.relay_text.empty() && request.spx_flag; }

void set_policy(const ScriptRequest& request) {
    protocol::TlsPolicy policy =
        protocol::server_tls_policy(request.server_text, request.port, relay_over_spx(request), request.tls_ca_file);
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

// The screen named, or the active one (else the first); none when the list has no such screen.
std::optional<std::uint32_t> choose_screen(const std::optional<std::string>& name, std::string& error) {
    session::ScreenList& list = session::screen_list();
    std::lock_guard lock(list.screen_lock);
    int index = session::NO_SCREEN;
    if (name) {
        index = session::screen_index_by_name(*name);
        if (index == session::NO_SCREEN) error = "screen not found: " + *name;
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
    snapshot.screen_name.clear();
    for (const session::ScreenEntry& entry : list.entries) {
        snapshot.screens.push_back({entry.id, entry.name.value_or("")});
        if (entry.id == snapshot.screen_id) snapshot.screen_name = entry.name.value_or("");
    }
}

// The steps of one logged-in session, with the watched screen's image as its updates build it.
// Every wait ends at the run's deadline.
class ScriptRun : public ScriptStepRunner {
public:
    ScriptRun(const ScriptRequest& request, const platform::CodePageGlyphs& glyphs, Clock::time_point deadline)
        : request_(request), glyphs_(glyphs), deadline_(deadline) {}

    ScriptOutcome run() {
        for (const ScriptRunStep& step : request_.steps) {
            if (!run_step(step)) return failure_;
        }
        return finish();
    }

    // Keys sent last are read by the server before the connection closes.
    ScriptOutcome finish() {
        if (screen_ && keys_unread_ && !sync()) return failure_;
        return {};
    }

    ScriptOutcome run_step(const ScriptRunStep& step, int timeout_ms) override {
        deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (Pumped pumped = Pumped::update; pumped != Pumped::timed_out;) {
            pumped = pump(Clock::now());
            if (pumped == Pumped::failed) return failure_;
        }
        if (!run_step(step)) return failure_;
        return {};
    }

    ScreenSnapshot screens() override {
        ScreenSnapshot listed = snapshot_;
        copy_list(listed);
        return listed;
    }

    ScriptOutcome start_watch(int timeout_ms) override {
        deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
        if (!screen_ && !open_screen(std::nullopt)) return failure_;
        told_rows_ = screen_rows(snapshot_.image, glyphs_);
        return {};
    }

    ScriptOutcome watch_until_input(platform::Waitable& input, const RowsAnnounced& announce) override {
        // The input ends the message waits as a user's cancel ends a reply's.
        protocol::set_reply_interrupt({&input, [] { return true; }});
        platform::Waitable* const input_only[] = {&input};
        ScriptOutcome outcome;
        for (;;) {
            // Told once the queue is drained: a burst of updates is one announcement.
            if (!protocol::queue_has_message()) tell_changes(announce);
            const Pumped pumped = pump(Clock::now() + std::chrono::hours(1));
            if (pumped == Pumped::failed) {
                outcome = failure_;
                break;
            }
            if (pumped == Pumped::timed_out && protocol::reply_wait_cancelled()) break;
            // Updates come first in the wait: a screen that never stops must not starve the input.
            if (pumped != Pumped::timed_out && platform::wait_any_for(input_only, 0) == 0) break;
        }
        protocol::set_reply_interrupt({});
        if (outcome.status == SCRIPT_DONE) tell_changes(announce);
        return outcome;
    }

private:
    enum class Pumped { update, other, timed_out, failed };

    bool fail(int status, std::string error) {
        failure_ = failed(status, std::move(error));
        return false;
    }

    Pumped broken(int status, std::string error) {
        fail(status, std::move(error));
        return Pumped::failed;
    }

    bool run_step(const ScriptRunStep& step) {
        if (step.kind == ScriptStepKind::screen) return open_screen(std::optional<std::string>(step.text));
        if (!screen_ && !open_screen(std::nullopt)) return false;
        switch (step.kind) {
            case ScriptStepKind::send: return send(step.keys);
            case ScriptStepKind::wait_for:
                return wait_until([&] { return changes_.changed_row_matches(*step.pattern); },
                                  "the screen did not match the pattern within the time-out: " + step.text);
            case ScriptStepKind::wait_gone:
                return wait_until([&] { return !changes_.any_row_matches(*step.pattern); },
                                  "the pattern did not leave the screen within the time-out: " + step.text);
            case ScriptStepKind::wait_quiet: return wait_quiet(step.milliseconds);
            case ScriptStepKind::dump: return dump();
            case ScriptStepKind::screen: break;
        }
        return true;
    }

    // Watches the named screen (the active one for none) from its first full image on.
    bool open_screen(const std::optional<std::string>& name) {
        std::string error;
        const std::optional<std::uint32_t> id = choose_screen(name, error);
        if (!id) return fail(SCRIPT_NO_SCREEN, error);
        if (screen_ == id) return true;
        if (screen_) protocol::send_screen_stop(*screen_);
        screen_ = id;
        snapshot_ = ScreenSnapshot{};
        snapshot_.screen_id = *id;
        changes_ = ScreenChanges{};
        whole_ = false;
        keys_unread_ = false;
        protocol::send_screen_start(*id);
        return wait_until([this] { return whole_; }, "no screen image came within the time-out");
    }

    bool send(const std::vector<std::uint16_t>& keys) {
        for (std::uint16_t code : keys) protocol::send_key(*screen_, code);
        changes_.keys_sent();
        keys_time_ = Clock::now();
        keys_unread_ = true;
        return true;
    }

    // A full image asked for after the keys: the server has read them once it comes.
    bool sync() {
        protocol::send_screen_start(*screen_);
        full_seen_ = false;
        if (!wait_until([this] { return full_seen_; }, "no screen image came within the time-out")) return false;
        keys_unread_ = false;
        return true;
    }

    bool dump() {
        if (keys_unread_ && !sync()) return false;
        snapshot_.server_name = protocol::current_session()->server_name.value_or("");
        snapshot_.is_private = protocol::session_transport().is_private;
        copy_list(snapshot_);
        if (request_.on_dump) request_.on_dump(snapshot_);
        return true;
    }

    template <class Done>
    bool wait_until(Done done, const std::string& timed_out_words) {
        while (!done()) {
            const Pumped pumped = pump(deadline_);
            if (pumped == Pumped::failed) return false;
            if (pumped == Pumped::timed_out) return fail(SCRIPT_TIMED_OUT, timed_out_words);
        }
        return true;
    }

    // Until the screen has not changed for `milliseconds`, counted from the last change or the
    // last keys, whichever came later.
    bool wait_quiet(int milliseconds) {
        for (;;) {
            const Clock::time_point quiet_until = std::max(last_change_, keys_time_) + std::chrono::milliseconds(milliseconds);
            if (Clock::now() >= quiet_until) return true;
            if (Clock::now() >= deadline_) return fail(SCRIPT_TIMED_OUT, "the screen did not go quiet within the time-out");
            if (pump(std::min(quiet_until, deadline_)) == Pumped::failed) return false;
        }
    }

    // Takes one message, or none by `until`. The image is only whole once a full one has come:
    // deltas before it are acknowledged and dropped.
    Pumped pump(Clock::time_point until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left < 0) return Pumped::timed_out;
        bool timed_out = false;
        const std::optional<protocol::Message> message = protocol::wait_message_for(static_cast<int>(left), timed_out);
        if (timed_out) return Pumped::timed_out;
        if (!message) return broken(SCRIPT_CONNECTION_FAILED, slot_text_or("the server closed the connection"));
        if (message->type == protocol::SCREEN_LIST) {
            {
                std::lock_guard lock(session::screen_list().screen_lock);
                if (session::screen_list_update(*message) != 0) {
                    return broken(SCRIPT_CONNECTION_FAILED, slot_text_or("Invalid data received"));
                }
            }
            if (screen_ && session::screen_index_of(*screen_) == session::NO_SCREEN) {
                return broken(SCRIPT_NO_SCREEN, "the screen ended");
            }
            return Pumped::other;
        }
        if (message->type == protocol::SCREEN_RELEASED && message->parameter == screen_) {
            return broken(SCRIPT_NO_SCREEN, "the screen ended");
        }
        const bool full = message->type == protocol::SCREEN_FULL;
        if ((!full && message->type != protocol::SCREEN_DELTA) || message->parameter != screen_) return Pumped::other;
        const auto fields = protocol::read_screen_update_fields(message->payload);
        if (!fields) return broken(SCRIPT_CONNECTION_FAILED, "Invalid data received");
        protocol::ScreenImage next = snapshot_.image;
        const auto kind = full ? protocol::UpdateKind::full_image : protocol::UpdateKind::delta;
        if (!protocol::apply_screen_cells(fields->coded_cells, kind, next)) {
            return broken(SCRIPT_CONNECTION_FAILED, "Invalid data received");
        }
        protocol::send_screen_ack(*screen_, fields->sequence);
        if (!full && !whole_) return Pumped::other;
        whole_ = true;
        full_seen_ = full_seen_ || full;
        snapshot_.image = next;
        snapshot_.cursor_column = fields->cursor_column;
        snapshot_.cursor_row = fields->cursor_row;
        if (changes_.take_rows(screen_rows(snapshot_.image, glyphs_))) last_change_ = Clock::now();
        return Pumped::update;
    }

    void tell_changes(const RowsAnnounced& announce) {
        if (!screen_) return;
        std::vector<std::string> rows = screen_rows(snapshot_.image, glyphs_);
        std::vector<ChangedRow> changed;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i >= told_rows_.size() || rows[i] != told_rows_[i]) changed.push_back({static_cast<int>(i), rows[i]});
        }
        told_rows_ = std::move(rows);
        if (!changed.empty()) announce(changed);
    }

    const ScriptRequest& request_;
    const platform::CodePageGlyphs& glyphs_;
    Clock::time_point deadline_;
    std::optional<std::uint32_t> screen_;
    ScreenSnapshot snapshot_;
    ScreenChanges changes_;
    bool whole_ = false;
    bool full_seen_ = false;
    bool keys_unread_ = false;  // keys went out and no full image asked for after them came yet
    Clock::time_point keys_time_{};
    Clock::time_point last_change_{};
    std::vector<std::string> told_rows_;  // the watched screen's rows as last told
    ScriptOutcome failure_;
};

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

// How messages name the server and the relay.
struct Names {
    std::string server;  // "alpha (127.0.0.1:2034)", or the address alone when that is its name
    std::string relay;   // "relay 127.0.0.1:2035", or empty without one
};

Names names_of(const ScriptRequest& request) {
    Names names;
    const protocol::EndpointText server = protocol::split_endpoint(request.server_text);
    const std::uint16_t port = protocol::server_port(server, request.port, relay_over_spx(request));
    const bool bracketed = server.host.find(':') != std::string::npos;
    const std::string address = (bracketed ? "[" + server.host + "]" : server.host) + ":" + std::to_string(port);
    const std::string& name = request.server_name.empty() ? request.server_text : request.server_name;
    names.server = name == address ? address : name + " (" + address + ")";
    if (!request.relay_text.empty()) {
        const protocol::EndpointText relay = protocol::split_endpoint(request.relay_text);
        names.relay = "relay " + relay.host + ":" + std::to_string(protocol::relay_port(relay));
    }
    return names;
}

// How long a peer may take with each login reply before it counts as no console server.
constexpr int LOGIN_REPLY_LIMIT_MS = 5000;

// "Authorization failure" says only that the login went wrong: what came after it says how.
std::string login_failure_words(const std::string& address, bool ran_out) {
    std::string text = slot_text_or(protocol::AUTHORIZATION_FAILURE_TEXT.data());
    if (text != protocol::AUTHORIZATION_FAILURE_TEXT) return text;
    if (auto peer = protocol::current_peer_not_a_console_server(address)) return text + ": " + *peer;
    return text + (ran_out ? ": the server did not finish the login in time" : ": the server ended the login");
}

int milliseconds_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 1));
}

// A connect that failed, in words that name whom it was to.
ScriptOutcome connect_failed(const Names& names, bool to_relay) {
    const std::string text = slot_text_or("cannot connect");
    if (!to_relay) return failed(SCRIPT_CONNECTION_FAILED, names.server + ": " + text);
    if (text == "Connection refused") {
        return failed(SCRIPT_CONNECTION_FAILED, names.relay + " refused the connection (for " + names.server + ")");
    }
    return failed(SCRIPT_CONNECTION_FAILED, names.relay + ": " + text + " (for " + names.server + ")");
}

ScriptOutcome run_connection(const ScriptRequest& request, const protocol::Endpoint& endpoint,
                             const platform::CodePageGlyphs& glyphs, Clock::time_point deadline,
                             const ScriptConversation& conversation) {
    const Names names = names_of(request);
    protocol::ConnectWait wait;
    if (request.connect_timeout_ms > 0) wait.time_limit_ms = request.connect_timeout_ms;
    wait.time_limit_ms = std::min(wait.time_limit_ms, milliseconds_left(deadline));
    if (protocol::open_connection(endpoint.addresses, endpoint.port, wait) != 0) {
        return connect_failed(names, endpoint.relay_in_use);
    }
    const OpenScript open;
    set_policy(request);
    // No reply gets longer than the run has left; the relay may take its time to reach the server.
    protocol::set_reply_timeout_ms(std::min(protocol::DEFAULT_REPLY_TIMEOUT_MS, milliseconds_left(deadline)));
    protocol::session_open();
    if (endpoint.relay_in_use &&
        protocol::proxy_handshake(request.server_text, request.port, request.spx_flag) != 0) {
        return failed(refusal_status(),
                      names.relay + ": " + slot_text_or("the relay refused the connection") + " (for " + names.server + ")");
    }
    // A console server answers each login step at once: a peer silent for a few seconds is none.
    protocol::set_reply_timeout_ms(std::min(LOGIN_REPLY_LIMIT_MS, milliseconds_left(deadline)));
    const protocol::LoginResult login = protocol::login(request.password, endpoint.relay_in_use, take_first_list);
    if (login != protocol::LoginResult::accepted) {
        const std::string address = platform::format_ip_endpoint(endpoint.address, endpoint.port);
        return failed(refusal_status(), names.server + ": " + login_failure_words(address, Clock::now() >= deadline));
    }
    ScriptRun run(request, glyphs, deadline);
    if (conversation) {
        ScriptOutcome outcome = conversation(run);
        if (outcome.status == SCRIPT_DONE) outcome = run.finish();
        return outcome;
    }
    ScriptOutcome outcome = run.run();
    if (outcome.status != SCRIPT_DONE) outcome.error = names.server + ": " + outcome.error;
    return outcome;
}

}  // namespace

ScriptOutcome run_script_session(const ScriptRequest& request, const platform::CodePageGlyphs& glyphs,
                                 const ScriptConversation& conversation) {
    platform::clear_error();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(request.timeout_ms);
    protocol::Endpoint endpoint;
    if (protocol::select_endpoint(request.server_text, request.port, request.relay_text, endpoint) != 0) {
        return failed(SCRIPT_CONNECTION_FAILED, names_of(request).server + ": " + slot_text_or("cannot resolve the server"));
    }
    ScriptOutcome outcome;
    try {
        protocol::session_create();
        outcome = run_connection(request, endpoint, glyphs, deadline, conversation);
    } catch (const std::system_error& failure) {
        outcome = failed(SCRIPT_CONNECTION_FAILED, failure.what());
    }
    protocol::session_release();
    protocol::set_tls_policy({});
    return outcome;
}

}  // namespace varnel::shell
