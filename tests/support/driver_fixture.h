// The connection driver on a thread of its own, over the memory console, so that a test can act
// while the session runs and read afterwards what the message box showed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/error_slot.h"
#include "protocol/connection.h"
#include "session/connection_driver.h"
#include "support/loopback_server.h"
#include "support/memory_console_fixture.h"

namespace varnel::test {

class DriverTest : public MemoryConsoleTest {
protected:
    void SetUp() override {
        MemoryConsoleTest::SetUp();
        protocol::set_reply_timeout_ms(PEER_BOUND_MS);
        // As the real box does: shows the slot, then clears it.
        settings.show_error_box = [this] {
            box_texts.push_back(platform::error_text());
            box_details.push_back(platform::error_detail());
            platform::clear_error();
        };
        // The scripted servers speak the original protocol: the user lets each one be used in the
        // clear, this once.
        settings.ask_about_plain = [](const protocol::PlainQuestion&) { return protocol::PlainAnswer::once; };
    }

    // A driver still running is joined: by now the test must have ended its session, for
    // instance by dropping its peer.
    void TearDown() override {
        if (driver.joinable()) driver.join();
        protocol::set_reply_timeout_ms(protocol::DEFAULT_REPLY_TIMEOUT_MS);
        MemoryConsoleTest::TearDown();
    }

    // Starts the driver towards "host:port" with the password "secret" and `settings` as they
    // are now; the relay and SPX come from `request`.
    void start_driver(const std::string& server_text) {
        session::ConnectionRequest connection = request;
        connection.server_text = server_text;
        connection.password = "secret";
        std::packaged_task<int()> task(
            [connection, copied = settings] { return session::connect_and_run(connection, copied); });
        driver_result = task.get_future();
        driver = std::thread(std::move(task));
    }

    void start_driver(const LoopbackServer& peer) {
        start_driver("127.0.0.1:" + std::to_string(peer.port()));
    }

    // The driver's result. Should the session still run when the bound passes, the peer resets
    // the connection, which ends any session, and the test fails.
    int finish_driver(LoopbackServer& peer) {
        if (driver_result.wait_for(std::chrono::milliseconds(PEER_BOUND_MS)) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            peer.reset();
        }
        driver.join();
        return driver_result.get();
    }

    session::ConnectionRequest request;
    session::ConnectionSettings settings;
    std::future<int> driver_result;
    std::thread driver;
    std::vector<std::string> box_texts;  // what each showing of the message box showed
    std::vector<std::string> box_details;  // and the detail under each text
};

}  // namespace varnel::test
