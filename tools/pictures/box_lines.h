// Box-drawing characters as line segments, so that frames join across cells whatever font the
// picture is shown with, as a terminal that draws these characters itself shows them.
#pragma once

#include <optional>
#include <vector>

namespace varnel::pictures {

// The weight of each arm leaving the cell's centre: 0 none, 1 single line, 2 double line.
struct BoxArms {
    int left = 0;
    int right = 0;
    int up = 0;
    int down = 0;
};

// None for a character that is not one of the box-drawing characters the PC code pages have.
std::optional<BoxArms> box_arms(char32_t character);

// A horizontal (y1 == y2) or vertical (x1 == x2) line.
struct Segment {
    double x1, y1, x2, y2;
};

struct CellBox {
    double x, y, width, height;
};

// The lines that draw the arms in the cell. Double lines run `gap` either side of the centre and
// meet at their corners; a single line stops at the double line it reaches.
std::vector<Segment> box_segments(const BoxArms& arms, const CellBox& cell, double gap);

}  // namespace varnel::pictures
