// The program-wide console instance and small helpers shared by every backend.
#include "platform/console.h"

#include "platform/check.h"

namespace varnel::platform {
namespace {
// Owns the single console that the rest of the program reaches through console(), and builds text
// output and repeated key handling on its virtual operations.
std::unique_ptr<Console> installed_console;
}

Console& console() {
    VARNEL_CHECK(installed_console && "no console installed");
    return *installed_console;
}

// Destroys the console installed before, so references obtained earlier from console() must no
// longer be used.
void install_console(std::unique_ptr<Console> console) { installed_console = std::move(console); }

bool has_console() { return installed_console != nullptr; }

void write_text(Console& target, Coord at, std::string_view text) {
    target.write_chars(at, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool read_key_presses(Console& source, const std::function<bool(const KeyEvent&)>& on_press) {
    const InputRecord record = source.read_input();
    if (!record.is_key_down()) return true;
    // A repeat count of 0 hands nothing on and still returns true.
    for (std::uint16_t n = 0; n < record.key.repeat_count; ++n) {
        if (!on_press(record.key)) return false;
    }
    return true;
}

}  // namespace varnel::platform
