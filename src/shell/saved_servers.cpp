// The config file of saved servers: Host blocks of "Keyword value" lines, read strictly, since a
// misread line would connect somewhere else or with other settings than the user wrote.
#include "shell/saved_servers.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/user_files.h"
#include "protocol/connection.h"
#include "shell/command_words.h"

namespace varnel::shell {
namespace {

// Keywords, flag words and Host names are all compared through this. The cast to unsigned char
// matters because tolower is undefined for a negative char.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Success is read from reason, so the caller must pass it in empty. An unknown word leaves the
// flag as it was.
bool parse_flag(std::string_view value, std::optional<bool>& flag, std::string& reason) {
    const std::string word = lower(value);
    if (word == "yes" || word == "on" || word == "true") flag = true;
    else if (word == "no" || word == "off" || word == "false") flag = false;
    else reason = "expected yes or no, not \"" + std::string(value) + "\"";
    return reason.empty();
}

bool parse_port(std::string_view value, std::uint16_t& port, std::string& reason) {
    unsigned number = 0;
    for (char c : value) {
        // The limit is tested before the next digit is added, so number never passes 655359 and
        // cannot overflow however long the value is. "655360" reaches 65536 after five digits, and
        // the sixth resets it to 0.
        if (c < '0' || c > '9' || number > 65535) {
            number = 0;
            break;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    // Zero stands for a bad character as well as a written 0, which is refused because port 0
    // means the default in SavedServer. "70000" leaves the loop with its full value and is caught
    // by the upper bound.
    if (number == 0 || number > 65535) {
        reason = "the port must be a number from 1 to 65535, not \"" + std::string(value) + "\"";
        return false;
    }
    port = static_cast<std::uint16_t>(number);
    return true;
}

// A single word: a blank inside a host or a name is a mistake, not part of it.
// An unquoted "~" or "~/..." is the user's home folder, as a shell reads it; nothing else is
// expanded, and "~user" stays as it is.
std::string home_expanded(const CommandWord& word) {
    const std::string& text = word.text;
    if (word.quoted || text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) return text;
    const std::string home = platform::user_home_folder();
    // Only the tilde is dropped, so its slash joins the parts: "~/bin/pw" with the home /home/me
    // gives /home/me/bin/pw. Without a home folder the word stays as written.
    return home.empty() ? text : home + text.substr(1);
}

bool one_word(std::string_view keyword, std::string_view value, std::string& reason) {
    if (value.find_first_of(" \t") == std::string_view::npos) return true;
    reason = std::string(keyword) + " takes one word";
    return false;
}

// Applies one "Keyword value" line to the block being read.
bool apply_line(std::string_view written, std::string_view value, SavedServer& server, std::string& reason) {
    // parse_saved_servers ignores the returned bool and looks only at reason, so a branch that
    // refuses a value must fill reason. A repeated keyword in one block overwrites the earlier
    // value.
    const std::string keyword = lower(written);
    if (keyword == "hostname") {
        if (!one_word("HostName", value, reason)) return false;
        server.host = value;
    } else if (keyword == "port") {
        return parse_port(value, server.port, reason);
    } else if (keyword == "relay") {
        if (!one_word("Relay", value, reason)) return false;
        server.relay = value;
    } else if (keyword == "reconnect") {
        return parse_flag(value, server.reconnect, reason);
    } else if (keyword == "sync") {
        return parse_flag(value, server.sync, reason);
    } else if (keyword == "allowplain") {
        return parse_flag(value, server.allow_plain, reason);
    } else if (keyword == "tls") {
        const std::string mode = lower(value);
        if (mode != "require" && mode != "required") {
            reason = "TLS takes require, not \"" + std::string(value) + "\"";
            return false;
        }
        // No value sets this back to false, so a later TLS line in the block cannot undo it.
        server.require_tls = true;
    } else if (keyword == "screen") {
        // The whole value: a screen's name may hold blanks.
        server.screen = value;
    } else if (keyword == "recordfolder") {
        server.record_folder = value;
    } else if (keyword == "passwordcommand") {
        std::vector<CommandWord> words;
        if (!split_command_words(value, words, reason)) return false;
        // Without the clear, a second PasswordCommand in the block would add its words to the
        // first command's.
        server.password_command.clear();
        // Expansion comes after splitting, so a home folder with a blank in its path still stays
        // within one word.
        for (const CommandWord& word : words) server.password_command.push_back(home_expanded(word));
    } else {
        reason = "unknown keyword \"" + std::string(written) + "\"";
        return false;
    }
    return true;
}

}  // namespace

std::string SavedServer::server_text() const {
    if (port == 0) return host;
    // A bare IPv6 address needs brackets before a port can follow it.
    const bool bare_colons = host.find(':') != std::string::npos && host.front() != '[';
    // "fe80::1" with port 1234 becomes "[fe80::1]:1234", while a host already in brackets gets no
    // second pair.
    return (bare_colons ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parse_saved_servers(std::string_view text, const std::string& path, SavedServers& result,
                         std::string& error) {
    // Blocks collect here and reach result only after the whole text has passed, so a refused line
    // leaves result untouched.
    SavedServers parsed;
    parsed.path = path;
    std::istringstream stream{std::string(text)};
    std::string raw;
    for (int number = 1; std::getline(stream, raw); ++number) {
        // Trimming also removes the carriage return of a CRLF file, which getline leaves at the
        // end of the line.
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t split = line.find_first_of(" \t=");
        const std::string keyword = lower(line.substr(0, split));
        std::string_view value = split == std::string_view::npos ? std::string_view{} : trim(line.substr(split));
        // "Port 1234", "Port=1234" and "Port = 1234" all give "1234": the value starts at the
        // separator, and one leading equals sign is taken off.
        if (!value.empty() && value.front() == '=') value = trim(value.substr(1));
        std::string reason;
        if (value.empty()) {
            reason = "\"" + std::string(line.substr(0, split)) + "\" needs a value";
        } else if (keyword == "host") {
            // The duplicate check runs only when the name is one word, so it cannot replace that
            // reason. Case is ignored, so "Host DB" after "Host db" is refused.
            if (one_word("Host", value, reason) && find_saved_server(parsed, value)) {
                reason = "Host " + std::string(value) + " is given twice";
            }
            if (reason.empty()) parsed.servers.push_back({.name = std::string(value), .line = number});
        } else if (parsed.servers.empty()) {
            // This must come before the last branch, since back() on an empty list is undefined.
            reason = "\"" + std::string(line.substr(0, split)) + "\" comes before any Host line";
        } else {
            apply_line(line.substr(0, split), value, parsed.servers.back(), reason);
        }
        if (!reason.empty()) {
            error = path + " line " + std::to_string(number) + ": " + reason;
            return false;
        }
    }
    // The name can stand in for the host only after the loop, because HostName may come on any
    // line of its block.
    for (SavedServer& server : parsed.servers) {
        if (server.host.empty()) server.host = server.name;
    }
    result = std::move(parsed);
    return true;
}

std::string saved_servers_path() {
    const std::string folder = platform::user_config_folder();
    return folder.empty() ? std::string() : platform::join_path(folder, "config");
}

bool load_saved_servers(const std::string& path, SavedServers& result, std::string& error) {
    // Servers from an earlier load are dropped first, so after a failure the list is empty and
    // only the path is set.
    result = SavedServers{.path = path};
    if (path.empty()) return true;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // Only a file that does not exist counts as an empty list; one that exists but cannot be
        // opened is an error.
        if (errno == ENOENT) return true;
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Checked before any content is parsed, because a PasswordCommand in this file is run as a
    // command.
    if (!platform::only_user_may_change(path, error)) {
        error = "refusing " + error;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return parse_saved_servers(text.str(), path, result, error);
}

// The pointer leads into saved.servers and lasts only while that list lives unchanged. Names are
// compared whole, so a block named "db?" is not found by "db1".
const SavedServer* find_saved_server(const SavedServers& saved, std::string_view name) {
    const std::string wanted = lower(name);
    for (const SavedServer& server : saved.servers) {
        if (lower(server.name) == wanted) return &server;
    }
    return nullptr;
}

std::vector<const SavedServer*> listed_saved_servers(const SavedServers& saved) {
    std::vector<const SavedServer*> listed;
    for (const SavedServer& server : saved.servers) {
        if (server.name.find_first_of("*?") == std::string::npos) listed.push_back(&server);
    }
    return listed;
}

}  // namespace varnel::shell
