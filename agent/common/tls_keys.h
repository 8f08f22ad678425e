// The agent's own TLS key and self-signed certificate: made once, kept in its state folder.
#pragma once

#include <memory>
#include <string>

#include "platform/tls.h"

namespace varnel::agent {

// How the agent offers TLS, and with which key; the key is read (or made) after the options.
enum class TlsMode {
    off,              // the original protocol only
    on,               // offered; logins in the clear still taken
    required,         // logins in the clear refused
    remote_required,  // logins in the clear taken from this machine's loopback only
};
struct AgentTlsSettings {
    TlsMode mode = TlsMode::on;
    std::string certificate_file;  // with key_file: the administrator's key instead of our own
    std::string key_file;
    std::string state_folder;      // where our own key lives; empty: default_state_folder()
};

struct TlsKeyFiles {
    std::string certificate;
    std::string key;
};

// $STATE_DIRECTORY (set by the service manager), else $XDG_STATE_HOME/<program>, else
// ~/.local/state/<program>; the program is varnel-agent unless named. Empty when none of them
// can be named.
std::string default_state_folder(const std::string& program = "varnel-agent");

// Where the installed service keeps the agent's own key, when no $STATE_DIRECTORY names it:
// /var/lib/varnel-agent. --fingerprint looks there by default, so that an administrator reads
// the key the service uses rather than one of their own.
std::string service_state_folder(const std::string& program = "varnel-agent");

// Why the private key at `path` must not be used, in words, or empty when it may. Like any
// private key it must be a regular file, no symbolic link, belong to the user this program runs
// as (or root), be readable by no one but its owner and group, and writable by neither group nor
// others; its folder must belong to that user or root and be writable by no one else (a sticky
// folder aside). Checked on the opened file, so a link cannot stand in for it.
std::string private_key_file_problem(const std::string& path);

// The files in `folder`. When neither exists, makes a new key and a certificate for it naming
// `common_name`, readable by the owner alone; `created` says so. Existing files are never
// replaced, and one without the other is an error rather than a guess. Throws
// std::runtime_error with the reason in words.
TlsKeyFiles ensure_tls_key_files(const std::string& folder, const std::string& common_name, bool& created);

// The identity the settings name: the given files, or our own key, made now when missing
// (`made` then names the new key's file). Null for TlsMode::off. A key file that
// private_key_file_problem() finds fault with is refused. Throws std::runtime_error.
std::shared_ptr<platform::TlsServerIdentity> load_agent_identity(const AgentTlsSettings& settings,
                                                                 const std::string& common_name, std::string& made);

// The fingerprint of the key the settings name (the state folder must be given), read only:
// no key is ever made. Throws std::runtime_error naming the folder it looked in when there is
// no key, or the file and reason when it cannot be used.
std::string existing_key_fingerprint(const AgentTlsSettings& settings);

}  // namespace varnel::agent
