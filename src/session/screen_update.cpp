// Applies decoded screen images and deltas and paints them.
#include "session/loop_state.h"
#include "session/screen_update.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/check.h"
#include "platform/console.h"
#include "platform/error_slot.h"
#include "protocol/session.h"
#include "session/outgoing.h"
#include "session/screen_list.h"
#include "session/screen_title.h"

namespace varnel::session {
namespace {

using protocol::CURSOR_HIDDEN;
using protocol::ScreenUpdateFields;

constexpr std::size_t CELLS = platform::SCREEN_CELLS;

ScreenImage the_image{};

// What the last applied update said besides its cells, for painting the image again later.
struct LastUpdate {
    ScreenUpdateFields fields;  // without its cells
    std::uint32_t screen_id = 0;
};
std::optional<LastUpdate> last_update;

std::span<const std::uint8_t, CELLS> characters_plane(const ScreenImage& image) {
    return std::span(image).first<CELLS>();
}

std::span<const std::uint8_t, CELLS> attributes_plane(const ScreenImage& image) {
    return std::span(image).last<CELLS>();
}

// One call per plane, whatever changed: the terminal backend sends only the difference.
void paint_cells(platform::Console& console, const ScreenImage& image) {
    console.write_chars({0, 0}, characters_plane(image));
    std::array<std::uint16_t, CELLS> attributes;
    widen_attributes(attributes, attributes_plane(image));
    console.write_attributes({0, 0}, attributes);
}

// The position goes to the console as sent; a hidden cursor's 255 lies off the screen, which every
// console refuses, so the cursor keeps its last place until it shows again.
void place_cursor(platform::Console& console, const ScreenUpdateFields& fields) {
    platform::CursorInfo info = console.cursor_info();
    info.visible = fields.cursor_column != CURSOR_HIDDEN && fields.cursor_row != CURSOR_HIDDEN;
    console.set_cursor_info(info);
    console.set_cursor_position({fields.cursor_column, fields.cursor_row});
}

void set_screen_title(platform::Console& console, const protocol::Session& session,
                      std::uint32_t screen_id) {
    const std::string* screen_name = screen_name_of(screen_id);
    TitleParts parts{
        .sync_mode = loop_state().sync_mode.load() == 1,
        .server_name = session.server_name ? std::string_view(*session.server_name) : "",
        .screen_name = screen_name ? std::string_view(*screen_name) : "",
        .active = screen_id == screen_list().active_id,
    };
    console.set_title(compose_screen_title(parts));
}

}  // namespace

ScreenImage& screen_image() { return the_image; }

int apply_screen_update(const protocol::Message& message, UpdateKind kind) {
    const protocol::Session* session = protocol::current_session();
    VARNEL_CHECK(session && "screen updates arrive only within a session");

    auto fields = protocol::read_screen_update_fields(message.payload);
    if (!fields || !protocol::apply_screen_cells(fields->coded_cells, kind, the_image)) {
        // A session that ends on bad data must say so, as for every other unusable message.
        platform::set_error("Invalid data received");
        return 1;
    }

    last_update = LastUpdate{*fields, message.parameter};
    last_update->fields.coded_cells = {};

    // With a pop-up on the console the image still follows the server, but only the pop-up draws.
    if (loop_state().wait_count.load() == WAIT_WITH_CONSOLE) {
        platform::Console& console = platform::console();
        paint_cells(console, the_image);
        place_cursor(console, *fields);
        set_screen_title(console, *session, message.parameter);
    }
    outgoing().screen_ack(message.parameter, fields->sequence);
    return 0;
}

void repaint_screen() {
    const protocol::Session* session = protocol::current_session();
    if (!session || !last_update) return;
    platform::Console& console = platform::console();
    paint_cells(console, the_image);
    place_cursor(console, last_update->fields);
    set_screen_title(console, *session, last_update->screen_id);
}

void widen_attributes(std::span<std::uint16_t> destination,
                      std::span<const std::uint8_t> attributes) {
    VARNEL_CHECK(destination.size() == attributes.size());
    std::ranges::copy(attributes, destination.begin());
}

}  // namespace varnel::session
