// A memory console installed as the program's console for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/memory_console.h"
#include "platform/error_slot.h"

namespace varnel::test {

class MemoryConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<platform::MemoryConsole>();
        screen = owned.get();
        platform::install_console(std::move(owned));
        platform::clear_error();
    }
    void TearDown() override {
        platform::install_console(nullptr);
        platform::clear_error();
    }

    platform::MemoryConsole* screen = nullptr;
};

}  // namespace varnel::test
