// Windows console backend: one console call per operation, no grid or decoding of our own; the
// console keeps the cells, and the shared rules of console_grid.h decide what reaches it.
#include "platform/win32/windows_console.h"

#include <algorithm>
#include <string>

#include "platform/console_grid.h"
#include "platform/win32/handle.h"

namespace varnel::platform::win32 {
namespace {

COORD to_coord(Coord at) { return {static_cast<SHORT>(at.x), static_cast<SHORT>(at.y)}; }

}  // namespace

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

InputRecord input_record_from_console(const INPUT_RECORD& record) {
    if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) return {InputKind::window_resized, {}};
    if (record.EventType != KEY_EVENT) return {};
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    return key_record({.key_down = key.bKeyDown != FALSE,
                       .repeat_count = key.wRepeatCount,
                       .virtual_key = key.wVirtualKeyCode,
                       .scan_code = key.wVirtualScanCode,
                       .ascii_char = static_cast<std::uint8_t>(key.uChar.AsciiChar),
                       .control_state = key.dwControlKeyState});
}

NativeWaitHandle WindowsConsole::InputHandle::native_wait_handle() const { return from_handle(handle); }

WindowsConsole::WindowsConsole() = default;

// The console's own handles rather than the standard ones, which a redirection may have pointed
// at a file or a pipe.
void WindowsConsole::open_console_handles() {
    constexpr DWORD access = GENERIC_READ | GENERIC_WRITE;
    constexpr DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    output_ = CreateFileW(L"CONOUT$", access, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    input_.handle = CreateFileW(L"CONIN$", access, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A console of its own, as the program was designed: on Windows a new console window. Under Wine
// the console the program was started in is a terminal, and a new console would be one that
// nobody sees, so there the program keeps the one it has, if it has one.
void WindowsConsole::open_own_console() {
    const bool attached = GetConsoleCP() != 0;
    if (!running_under_wine() || !attached) {
        FreeConsole();
        AllocConsole();
    }
    open_console_handles();
    DWORD mode = 0;
    if (GetConsoleMode(input_.handle, &mode)) {
        saved_input_mode_ = mode;
        input_mode_saved_ = true;
    }
}

// A console of the program's own goes when the program ends; a kept one (under Wine) gets its
// line editing and echo back for the shell.
void WindowsConsole::restore() {
    if (input_mode_saved_) SetConsoleMode(input_.handle, saved_input_mode_);
    input_mode_saved_ = false;
}

unsigned WindowsConsole::output_code_page() const { return GetConsoleOutputCP(); }

void WindowsConsole::set_output_code_page(unsigned code_page) { SetConsoleOutputCP(code_page); }

void WindowsConsole::set_input_mode(unsigned mode) { SetConsoleMode(input_.handle, mode); }

Size WindowsConsole::buffer_size() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(output_, &info)) return {SCREEN_COLUMNS, SCREEN_ROWS};
    return {info.dwSize.X, info.dwSize.Y};
}

Size WindowsConsole::largest_window_size() const {
    const COORD largest = GetLargestConsoleWindowSize(output_);
    return {largest.X, largest.Y};
}

void WindowsConsole::set_window_rect(WindowRect rect) {
    const SMALL_RECT window{static_cast<SHORT>(rect.left), static_cast<SHORT>(rect.top),
                            static_cast<SHORT>(rect.right), static_cast<SHORT>(rect.bottom)};
    SetConsoleWindowInfo(output_, TRUE, &window);
}

void WindowsConsole::set_buffer_size(Size size) {
    SetConsoleScreenBufferSize(output_, {static_cast<SHORT>(size.columns), static_cast<SHORT>(size.rows)});
}

// Runs are clipped to the 80 x 25 screen as on every backend, so a caller's arithmetic error
// never writes into a larger buffer's cells beyond it.
void WindowsConsole::write_chars(Coord at, std::span<const std::uint8_t> bytes) {
    const CellRun run = clip_to_screen(at, static_cast<int>(bytes.size()));
    if (run.count == 0) return;
    DWORD written = 0;
    WriteConsoleOutputCharacterA(output_, reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<DWORD>(run.count), to_coord(at), &written);
}

void WindowsConsole::fill_chars(Coord at, std::uint8_t byte, int count) {
    const CellRun run = clip_to_screen(at, count);
    if (run.count == 0) return;
    DWORD written = 0;
    FillConsoleOutputCharacterA(output_, static_cast<char>(byte), static_cast<DWORD>(run.count),
                                to_coord(at), &written);
}

void WindowsConsole::fill_attribute(Coord at, std::uint16_t attribute, int count) {
    const CellRun run = clip_to_screen(at, count);
    if (run.count == 0) return;
    DWORD written = 0;
    FillConsoleOutputAttribute(output_, attribute, static_cast<DWORD>(run.count), to_coord(at), &written);
}

void WindowsConsole::write_attributes(Coord at, std::span<const std::uint16_t> attributes) {
    const CellRun run = clip_to_screen(at, static_cast<int>(attributes.size()));
    if (run.count == 0) return;
    DWORD written = 0;
    WriteConsoleOutputAttribute(output_, attributes.data(), static_cast<DWORD>(run.count),
                                to_coord(at), &written);
}

void WindowsConsole::read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const {
    const CellRun run = clip_to_screen(at, static_cast<int>(std::min(bytes.size(), attributes.size())));
    if (run.count == 0) return;
    DWORD read = 0;
    ReadConsoleOutputCharacterA(output_, reinterpret_cast<char*>(bytes.data()), static_cast<DWORD>(run.count),
                                to_coord(at), &read);
    ReadConsoleOutputAttribute(output_, attributes.data(), static_cast<DWORD>(run.count), to_coord(at), &read);
}

CursorInfo WindowsConsole::cursor_info() const {
    CONSOLE_CURSOR_INFO info{};
    if (!GetConsoleCursorInfo(output_, &info)) return {};
    return {static_cast<int>(info.dwSize), info.bVisible != FALSE};
}

void WindowsConsole::set_cursor_info(CursorInfo info) {
    const CONSOLE_CURSOR_INFO native{static_cast<DWORD>(info.size_percent), info.visible ? TRUE : FALSE};
    SetConsoleCursorInfo(output_, &native);
}

// The console itself refuses only a position off its buffer, which may be larger than the screen
// until the program has sized it; the rule is the screen's, as on every backend.
void WindowsConsole::set_cursor_position(Coord at) {
    if (!accepts_cursor_position(at)) return;
    SetConsoleCursorPosition(output_, to_coord(at));
}

void WindowsConsole::set_title(std::string_view title) { SetConsoleTitleA(std::string(title).c_str()); }

InputRecord WindowsConsole::read_input() {
    INPUT_RECORD record{};
    DWORD read = 0;
    // Fails only when the console has gone for good. Reading on would spin, so the program ends
    // the way closing its window ends it.
    if (!ReadConsoleInputA(input_.handle, &record, 1, &read) || read != 1) {
        restore();
        ExitProcess(0);
    }
    return input_record_from_console(record);
}

// With processed output (the console's default) a BEL sounds and prints nothing.
void WindowsConsole::ring_bell() {
    DWORD written = 0;
    WriteConsoleA(output_, "\a", 1, &written, nullptr);
}

}  // namespace varnel::platform::win32

namespace varnel::platform {

// Recording writes the terminal's own form of the screen, which only the terminal backend has.
std::shared_ptr<ScreenRecording> open_screen_recording(const std::string&, std::string_view,
                                                       std::string& error) {
    error = "recording is not available on Windows";
    return nullptr;
}

// None is ever made here, so none ever stops.
std::optional<std::string> screen_recording_failure(const ScreenRecording&) { return std::nullopt; }

std::unique_ptr<Console> make_system_console(std::shared_ptr<ScreenRecording>) {
    return std::make_unique<win32::WindowsConsole>();
}

}  // namespace varnel::platform
