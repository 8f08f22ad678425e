// Each arm is drawn from the cell's edge towards its centre; where it stops depends only on the
// arms around it, so one rule serves every character of the table.
#include "pictures/box_lines.h"

#include <algorithm>
#include <array>

namespace varnel::pictures {
namespace {

struct BoxCharacter {
    char32_t character;
    BoxArms arms;  // left, right, up, down
};

// The box-drawing characters of code page 437 (the other PC code pages have a subset of them).
constexpr std::array<BoxCharacter, 40> BOX_CHARACTERS = {{
    {U'─', {1, 1, 0, 0}}, {U'│', {0, 0, 1, 1}}, {U'┌', {0, 1, 0, 1}}, {U'┐', {1, 0, 0, 1}},
    {U'└', {0, 1, 1, 0}}, {U'┘', {1, 0, 1, 0}}, {U'├', {0, 1, 1, 1}}, {U'┤', {1, 0, 1, 1}},
    {U'┬', {1, 1, 0, 1}}, {U'┴', {1, 1, 1, 0}}, {U'┼', {1, 1, 1, 1}}, {U'═', {2, 2, 0, 0}},
    {U'║', {0, 0, 2, 2}}, {U'╒', {0, 2, 0, 1}}, {U'╓', {0, 1, 0, 2}}, {U'╔', {0, 2, 0, 2}},
    {U'╕', {2, 0, 0, 1}}, {U'╖', {1, 0, 0, 2}}, {U'╗', {2, 0, 0, 2}}, {U'╘', {0, 2, 1, 0}},
    {U'╙', {0, 1, 2, 0}}, {U'╚', {0, 2, 2, 0}}, {U'╛', {2, 0, 1, 0}}, {U'╜', {1, 0, 2, 0}},
    {U'╝', {2, 0, 2, 0}}, {U'╞', {0, 2, 1, 1}}, {U'╟', {0, 1, 2, 2}}, {U'╠', {0, 2, 2, 2}},
    {U'╡', {2, 0, 1, 1}}, {U'╢', {1, 0, 2, 2}}, {U'╣', {2, 0, 2, 2}}, {U'╤', {2, 2, 0, 1}},
    {U'╥', {1, 1, 0, 2}}, {U'╦', {2, 2, 0, 2}}, {U'╧', {2, 2, 1, 0}}, {U'╨', {1, 1, 2, 0}},
    {U'╩', {2, 2, 2, 0}}, {U'╪', {2, 2, 1, 1}}, {U'╫', {1, 1, 2, 2}}, {U'╬', {2, 2, 2, 2}},
}};

// One arm seen along its own axis: "along" runs from the centre to the edge the arm reaches,
// "across" is the other axis. `before` and `after` are the weights of the perpendicular arms on
// the lower and the higher side of the across axis; `continued` the weight of the opposite arm.
struct Arm {
    int weight;
    int direction;  // -1 towards lower coordinates, +1 towards higher
    int continued;
    int before;
    int after;
};

// Where a line of the arm stops along its axis, as an offset from the centre (in `gap` units).
// A double line `side` (-1 or +1) of the centre across the axis turns into the perpendicular arm
// on its own side at the inner corner, runs on to the opposite arm, or turns at the outer corner
// into a double arm on the other side. A single line stops at a double line it meets: the near
// one when the perpendicular arm runs on through the cell, else the far one.
double stop_offset(const Arm& arm, int side) {
    if (arm.weight == 1) {
        if (std::max(arm.before, arm.after) < 2) return 0;
        return (arm.before > 0 && arm.after > 0) ? arm.direction : -arm.direction;
    }
    const int own_side = side < 0 ? arm.before : arm.after;
    const int other_side = side < 0 ? arm.after : arm.before;
    if (own_side == 2) return arm.direction;
    if (arm.continued > 0) return 0;
    if (other_side == 2) return -arm.direction;
    return 0;
}

// Adds the one or two lines of the arm, from the cell's edge to where they stop.
void add_arm(const Arm& arm, bool horizontal, const CellBox& cell, double gap, std::vector<Segment>& out) {
    if (arm.weight == 0) return;
    const double centre_x = cell.x + cell.width / 2;
    const double centre_y = cell.y + cell.height / 2;
    const double along_centre = horizontal ? centre_x : centre_y;
    const double across_centre = horizontal ? centre_y : centre_x;
    const double edge = along_centre + arm.direction * (horizontal ? cell.width : cell.height) / 2;
    auto add_line = [&](int side) {
        const double stop = along_centre + stop_offset(arm, side) * gap;
        const double across = across_centre + side * gap;
        out.push_back(horizontal ? Segment{std::min(edge, stop), across, std::max(edge, stop), across}
                                 : Segment{across, std::min(edge, stop), across, std::max(edge, stop)});
    };
    if (arm.weight == 1) {
        add_line(0);
    } else {
        add_line(-1);
        add_line(+1);
    }
}

}  // namespace

std::optional<BoxArms> box_arms(char32_t character) {
    for (const BoxCharacter& box : BOX_CHARACTERS) {
        if (box.character == character) return box.arms;
    }
    return std::nullopt;
}

std::vector<Segment> box_segments(const BoxArms& arms, const CellBox& cell, double gap) {
    std::vector<Segment> segments;
    add_arm({arms.left, -1, arms.right, arms.up, arms.down}, true, cell, gap, segments);
    add_arm({arms.right, +1, arms.left, arms.up, arms.down}, true, cell, gap, segments);
    add_arm({arms.up, -1, arms.down, arms.left, arms.right}, false, cell, gap, segments);
    add_arm({arms.down, +1, arms.up, arms.left, arms.right}, false, cell, gap, segments);
    return segments;
}

}  // namespace varnel::pictures
