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
#include "protocol/tls_upgrade.h"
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

// Whether the console holds every cell of the image as it stood after the last update, so that
// a delta needs only its changed cells painted. An update applied while a pop-up has the console,
// or a pop-up drawn over it, leaves the whole image to paint again.
bool console_shows_image = false;

std::span<const std::uint8_t, CELLS> characters_plane(const ScreenImage& image) {
    return std::span(image).first<CELLS>();
}

std::span<const std::uint8_t, CELLS> attributes_plane(const ScreenImage& image) {
    return std::span(image).last<CELLS>();
}

// One call per plane for the whole image.
void paint_cells(platform::Console& console, const ScreenImage& image) {
    console.write_chars({0, 0}, characters_plane(image));
    std::array<std::uint16_t, CELLS> attributes;
    widen_attributes(attributes, attributes_plane(image));
    console.write_attributes({0, 0}, attributes);
}

// Only the rows a delta touched, each from its first to its last changed cell: a few rows of a
// screen change per update, and the rest need not be written, compared or painted.
void paint_changed_cells(platform::Console& console, const ScreenImage& image, const ScreenImage& delta) {
    constexpr std::size_t COLUMNS = platform::SCREEN_COLUMNS;
    auto changed = [&](std::size_t cell) { return (delta[cell] | delta[CELLS + cell]) != 0; };
    for (std::size_t row_start = 0; row_start < CELLS; row_start += COLUMNS) {
        std::size_t first = row_start;
        std::size_t end = row_start + COLUMNS;
        while (first < end && !changed(first)) ++first;
        if (first == end) continue;
        while (!changed(end - 1)) --end;
        const std::size_t count = end - first;
        const platform::Coord at{static_cast<int>(first - row_start), static_cast<int>(row_start / COLUMNS)};
        console.write_chars(at, characters_plane(image).subspan(first, count));
        std::array<std::uint16_t, COLUMNS> attributes;
        widen_attributes(std::span(attributes).first(count), attributes_plane(image).subspan(first, count));
        console.write_attributes(at, std::span(attributes).first(count));
    }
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
        .not_private = !protocol::session_transport().is_private,
        .private_to_relay = protocol::session_transport().relay_private,
    };
    console.set_title(compose_screen_title(parts));
}

}  // namespace

ScreenImage& screen_image() { return the_image; }

int apply_screen_update(const protocol::Message& message, UpdateKind kind) {
    const protocol::Session* session = protocol::current_session();
    VARNEL_CHECK(session && "screen updates arrive only within a session");

    auto fields = protocol::read_screen_update_fields(message.payload);
    auto decoded = fields ? protocol::decode_screen_cells(fields->coded_cells) : std::nullopt;
    if (!decoded) {
        // A session that ends on bad data must say so, as for every other unusable message.
        platform::set_error("Invalid data received");
        return 1;
    }
    protocol::apply_decoded_cells(*decoded, kind, the_image);

    last_update = LastUpdate{*fields, message.parameter};
    last_update->fields.coded_cells = {};

    // With a pop-up on the console the image still follows the server, but only the pop-up draws.
    if (loop_state().wait_count.load() == WAIT_WITH_CONSOLE) {
        platform::Console& console = platform::console();
        console.keep_in_view(std::nullopt);  // no box over it: the view follows the cursor again
        if (kind == UpdateKind::delta && console_shows_image) {
            paint_changed_cells(console, the_image, *decoded);
        } else {
            paint_cells(console, the_image);
        }
        console_shows_image = true;
        place_cursor(console, *fields);
        set_screen_title(console, *session, message.parameter);
    } else {
        console_shows_image = false;
    }
    outgoing().screen_ack(message.parameter, fields->sequence);
    return 0;
}

void repaint_screen() {
    const protocol::Session* session = protocol::current_session();
    if (!session || !last_update) return;
    platform::Console& console = platform::console();
    console.keep_in_view(std::nullopt);
    paint_cells(console, the_image);
    console_shows_image = true;
    place_cursor(console, last_update->fields);
    set_screen_title(console, *session, last_update->screen_id);
}

void note_console_drawn_over() { console_shows_image = false; }

void widen_attributes(std::span<std::uint16_t> destination,
                      std::span<const std::uint8_t> attributes) {
    VARNEL_CHECK(destination.size() == attributes.size());
    std::ranges::copy(attributes, destination.begin());
}

}  // namespace varnel::session
