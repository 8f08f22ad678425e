// The console backend on the real Windows console: every operation is the console call the
// program was designed around, and key events arrive as the console reports them, undecoded.
#pragma once

// The layer's key names (VK_F1, LEFT_ALT_PRESSED...) come first: <windows.h> defines the same
// names as macros of the same values, which would break the layer's own declarations of them.
#include "platform/console.h"

#include <windows.h>

namespace varnel::platform::win32 {

// Touches no console until open_own_console(); the handles then live until the program ends.
class WindowsConsole final : public Console {
public:
    WindowsConsole();

    void open_own_console() override;
    void restore() override;

    unsigned output_code_page() const override;
    void set_output_code_page(unsigned code_page) override;
    void set_input_mode(unsigned mode) override;

    Size buffer_size() const override;
    Size largest_window_size() const override;
    void set_window_rect(WindowRect rect) override;
    void set_buffer_size(Size size) override;

    void write_chars(Coord at, std::span<const std::uint8_t> bytes) override;
    void fill_chars(Coord at, std::uint8_t byte, int count) override;
    void fill_attribute(Coord at, std::uint16_t attribute, int count) override;
    void write_attributes(Coord at, std::span<const std::uint16_t> attributes) override;
    void read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const override;

    CursorInfo cursor_info() const override;
    void set_cursor_info(CursorInfo info) override;
    void set_cursor_position(Coord at) override;
    void set_title(std::string_view title) override;

    InputRecord read_input() override;
    Waitable& input_waitable() override { return input_; }
    void ring_bell() override;
    // The console shows every write at once; there is nothing to bring up to date.
    void flush() override {}

private:
    // The console input handle, signalled while input records are pending.
    class InputHandle final : public Waitable {
    public:
        HANDLE handle = nullptr;
        NativeWaitHandle native_wait_handle() const override;
    };

    void open_console_handles();

    HANDLE output_ = nullptr;
    InputHandle input_;
    // What restore() gives back to the console the program was started in.
    DWORD saved_input_mode_ = 0;
    bool input_mode_saved_ = false;
};

// The input record the console reported, in the layer's form.
InputRecord input_record_from_console(const INPUT_RECORD& record);

// True when the program runs under Wine rather than on Windows itself.
bool running_under_wine();

}  // namespace varnel::platform::win32
