// The error slot, guarded so that the receiver thread and the main thread may both report.
#include "platform/error_slot.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace varnel::platform {
namespace {

// Keeps one text and one detail behind a single mutex, an empty text meaning that the slot is
// free. A text is stored only while it is free, a detail only beside a text. Clearing empties both
// under one lock, so no detail outlives its text.
std::mutex slot_mutex;
std::string slot_text;
std::string slot_detail;

}  // namespace

void set_error(std::string_view text) {
    std::lock_guard lock(slot_mutex);
    if (!slot_text.empty()) return;
    slot_text = text.substr(0, ERROR_TEXT_MAX);
}

void set_error_format(const char* format, ...) {
    // The lock is not held while formatting, and set_error takes it again and checks again, so a
    // text stored meanwhile by another thread still wins.
    if (!error_slot_empty()) return;
    char text[ERROR_TEXT_MAX + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    set_error(text);
}

void set_error_detail(std::string_view detail) {
    std::lock_guard lock(slot_mutex);
    if (slot_text.empty() || !slot_detail.empty()) return;
    slot_detail = detail.substr(0, ERROR_DETAIL_MAX);
}

std::string error_detail() {
    std::lock_guard lock(slot_mutex);
    return slot_detail;
}

std::string error_text() {
    std::lock_guard lock(slot_mutex);
    return slot_text;
}

bool error_slot_empty() {
    std::lock_guard lock(slot_mutex);
    return slot_text.empty();
}

void clear_error() {
    std::lock_guard lock(slot_mutex);
    slot_text.clear();
    slot_detail.clear();
}

}  // namespace varnel::platform
