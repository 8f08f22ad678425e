// A scripted client and an in-process agent for the agent's loopback tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/server/agent_server.h"
#include "agent/relay/relay_server.h"
#include "platform/socket.h"
#include "protocol/login_digest.h"
#include "protocol/message_framer.h"
#include "protocol/wire.h"
#include "protocol/screen_decoder.h"

namespace varnel::agent::test {

inline constexpr int BOUND_MS = 10000;
inline constexpr const char* PASSWORD = "open sesame";

// The configuration the agent tests start from: an ephemeral loopback port and a known password.
inline AgentConfig test_agent_config(std::vector<ScreenDefinition> screens) {
    AgentConfig config;
    config.listen_port = 0;
    config.password = PASSWORD;
    config.server_name = "SRV";
    config.description = "test agent";
    config.screens = std::move(screens);
    return config;
}

// An agent serving on an ephemeral loopback port from a thread of its own.
class RunningAgent {
public:
    explicit RunningAgent(std::vector<ScreenDefinition> screens, int login_timeout_ms = 30000,
                          std::optional<SlpEndpoint> slp = std::nullopt)
        : RunningAgent([&] {
              AgentConfig config = test_agent_config(std::move(screens));
              config.login_timeout_ms = login_timeout_ms;
              config.slp = slp;
              return config;
          }()) {}
    explicit RunningAgent(AgentConfig config) {
        server_ = std::make_unique<AgentServer>(std::move(config));
        thread_ = std::thread([this] { server_->run(); });
    }
    ~RunningAgent() {
        server_->stop();
        thread_.join();
    }
    std::uint16_t port() const { return server_->port(); }
    std::uint16_t slp_port() const { return server_->slp_port(); }
    std::vector<std::string> slp_group_interfaces() const { return server_->slp_group_interfaces(); }

private:
    std::unique_ptr<AgentServer> server_;
    std::thread thread_;
};

// A relay on an ephemeral loopback port, serving from a thread of its own.
class RunningRelay {
public:
    explicit RunningRelay(std::vector<RelayTarget> allowed)
        : RunningRelay([&] {
              RelayConfig config;
              config.listen_port = 0;
              config.allowed = std::move(allowed);
              return config;
          }()) {}
    explicit RunningRelay(RelayConfig config) {
        relay_ = std::make_unique<RelayServer>(std::move(config));
        thread_ = std::thread([this] { relay_->run(); });
    }
    ~RunningRelay() {
        relay_->stop();
        thread_.join();
    }
    std::uint16_t port() const { return relay_->port(); }

private:
    std::unique_ptr<RelayServer> relay_;
    std::thread thread_;
};

inline ScreenDefinition shell_screen(std::string name, std::string command) {
    return {std::move(name), {"/bin/sh", "-c", std::move(command)}};
}

// The client side, written with the client's own wire code. Every wait is bounded.
class TestClient {
public:
    explicit TestClient(std::uint16_t port) {
        socket_ = platform::Socket::open_tcp();
        EXPECT_EQ(socket_.connect_ipv4(platform::ipv4_loopback, port), 0);
    }

    void send(const std::vector<std::uint8_t>& bytes) { socket_.send_all(bytes); }

    // The next message, or none when the connection ended or the bound passed.
    std::optional<protocol::Message> next(int timeout_ms = BOUND_MS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (messages_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            bool readable = false;
            if (left < 0 || socket_.wait_readable(static_cast<int>(left), readable) != 0 || !readable) {
                return std::nullopt;
            }
            std::uint8_t buffer[8192];
            std::size_t received = 0;
            if (socket_.receive(buffer, received) != 0 || received == 0) {
                ended_ = true;
                return std::nullopt;
            }
            framer_.feed(std::span(buffer, received), [this](protocol::Message m) {
                messages_.push_back(std::move(m));
            });
        }
        auto message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

    // True when nothing has arrived so far (already-buffered data included).
    bool nothing_pending() {
        if (!messages_.empty()) return false;
        bool readable = false;
        socket_.wait_readable(0, readable);
        return !readable;
    }

    // The connection's end within the bound, any messages before it skipped.
    bool wait_for_end() {
        while (!ended_) {
            if (!next() && !ended_) return false;
        }
        return true;
    }

    // Challenge, server info, response, acceptance: returns the first screen list.
    std::optional<protocol::Message> log_in(std::string_view password = PASSWORD) {
        auto challenge = next();
        auto info = next();
        if (!challenge || challenge->type != protocol::AUTH_CHALLENGE || !info ||
            info->type != protocol::SERVER_INFO) {
            return std::nullopt;
        }
        send(protocol::build_auth_response(*protocol::login_digest(password, challenge->payload)));
        auto accepted = next();
        if (!accepted || accepted->type != protocol::AUTH_ACCEPTED) return std::nullopt;
        return next();
    }

    // Applies an update to this client's image as the real client would; false if it does not
    // decode. Does not acknowledge.
    bool apply(const protocol::Message& update) {
        auto fields = protocol::read_screen_update_fields(update.payload);
        if (!fields) return false;
        cursor_column = fields->cursor_column;
        cursor_row = fields->cursor_row;
        last_sequence = fields->sequence;
        return protocol::apply_screen_cells(fields->coded_cells,
                                           update.type == protocol::SCREEN_FULL
                                               ? protocol::UpdateKind::full_image
                                               : protocol::UpdateKind::delta,
                                           image);
    }

    void acknowledge(std::uint32_t screen_id) {
        send(protocol::build_screen_ack(screen_id, last_sequence));
    }

    // Applies and acknowledges updates until `condition` holds for the image; false at the bound.
    template <typename Condition>
    bool watch_until(std::uint32_t screen_id, Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BOUND_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = next();
            if (!message) return false;
            if (message->type != protocol::SCREEN_FULL && message->type != protocol::SCREEN_DELTA) continue;
            if (!apply(*message)) return false;
            acknowledge(screen_id);
            if (condition(*this)) return true;
        }
        return false;
    }

    std::string row_text(int row) const {
        return std::string(image.begin() + row * 80, image.begin() + row * 80 + 80);
    }
    std::uint8_t attribute_at(int column, int row) const { return image[2000 + row * 80 + column]; }

    protocol::ScreenImage image{};
    std::uint8_t cursor_column = 0;
    std::uint8_t cursor_row = 0;
    std::uint32_t last_sequence = 0;

private:
    platform::Socket socket_;
    protocol::MessageFramer framer_;
    std::deque<protocol::Message> messages_;
    bool ended_ = false;
};

struct ListedScreen {
    std::uint32_t id;
    std::string name;
};

inline std::vector<ListedScreen> screens_in(const protocol::Message& list) {
    std::vector<ListedScreen> screens;
    auto reader = protocol::reader_new(list.payload);
    while (reader.position < list.payload.size()) {
        const auto id = protocol::reader_u32(reader);
        auto name = protocol::reader_string(reader);
        screens.push_back({id, name.value_or("")});
    }
    return screens;
}

}  // namespace varnel::agent::test
