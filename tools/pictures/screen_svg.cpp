// Shapes are grouped by colour and merged where they touch: background areas across rows, box
// lines along their length, text along the row.
#include "pictures/screen_svg.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <tuple>

#include "pictures/box_lines.h"
#include "platform/code_page.h"

namespace varnel::pictures {
namespace {

constexpr int CELL_WIDTH = 10;   // px
constexpr int CELL_HEIGHT = 20;  // px
constexpr int MARGIN = 8;        // px of the terminal's own black around the screen
constexpr int BASELINE = 15;     // px below the top of the cell
// 16.6 px gives the usual monospace advance of 0.6 em one cell's width.
constexpr const char* FONT = "font-family=\"DejaVu Sans Mono,Menlo,Consolas,monospace\" font-size=\"16.6\"";
constexpr double LINE_WIDTH = 1.5;       // px
constexpr double DOUBLE_LINE_GAP = 2.5;  // px from the centre to each line of a double line
constexpr int CURSOR_HEIGHT = 3;         // px: the PC text screen's underline cursor

// The PC text screen's colours in ANSI order: 3 is brown there rather than dark yellow.
constexpr std::array<const char*, 16> PALETTE = {
    "#000", "#a00", "#0a0", "#a50", "#00a", "#a0a", "#0aa", "#aaa",
    "#555", "#f55", "#5f5", "#ff5", "#55f", "#f5f", "#5ff", "#fff",
};
constexpr int DEFAULT_FOREGROUND = 7;
constexpr int DEFAULT_BACKGROUND = 0;

// Block characters fill part of the cell in the foreground colour; the shades fill it thinly.
struct BlockShape {
    char32_t character;
    double left, top, right, bottom;  // fractions of the cell
    const char* opacity;              // empty for solid
};
constexpr std::array<BlockShape, 8> BLOCKS = {{
    {U'█', 0, 0, 1, 1, ""}, {U'▀', 0, 0, 1, 0.5, ""}, {U'▄', 0, 0.5, 1, 1, ""},
    {U'▌', 0, 0, 0.5, 1, ""}, {U'▐', 0.5, 0, 1, 1, ""}, {U'░', 0, 0, 1, 1, "0.25"},
    {U'▒', 0, 0, 1, 1, "0.5"}, {U'▓', 0, 0, 1, 1, "0.75"},
}};

int foreground_of(const PictureCell& cell) {
    return cell.foreground >= 0 && cell.foreground < 16 ? cell.foreground : DEFAULT_FOREGROUND;
}
int background_of(const PictureCell& cell) {
    return cell.background >= 0 && cell.background < 16 ? cell.background : DEFAULT_BACKGROUND;
}

int block_index(char32_t character) {
    for (std::size_t i = 0; i < BLOCKS.size(); ++i) {
        if (BLOCKS[i].character == character) return static_cast<int>(i);
    }
    return -1;
}

bool is_text(char32_t character) { return block_index(character) < 0 && !box_arms(character); }

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

int cell_x(int column) { return MARGIN + column * CELL_WIDTH; }
int cell_y(int row) { return MARGIN + row * CELL_HEIGHT; }

// Text for XML: markup characters escaped, controls (which XML refuses) as blanks.
void append_character(std::string& out, char32_t code) {
    if (code == U' ') out += "\u00A0";  // a blank no renderer collapses, whatever it does with spaces
    else if (code == U'&') out += "&amp;";
    else if (code == U'<') out += "&lt;";
    else if (code == U'>') out += "&gt;";
    else if (code < 0x20 || (code >= 0x7F && code < 0xA0) || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) out += ' ';
    else out += platform::utf8_encode(code);
}

// Rectangles of cells, each run of a row joined to the same run of the row above when there is one.
struct Area {
    int column, row, columns, rows, kind;
};

class AreaCollector {
public:
    // Rows come in order, top first.
    void add(int row, int column, int columns, int kind) {
        auto key = std::make_tuple(column, columns, kind);
        auto open = ending_.find(key);
        if (open != ending_.end() && areas_[open->second].row + areas_[open->second].rows == row) {
            ++areas_[open->second].rows;
            return;
        }
        ending_[key] = areas_.size();
        areas_.push_back({column, row, columns, 1, kind});
    }
    const std::vector<Area>& areas() const { return areas_; }

private:
    std::vector<Area> areas_;
    std::map<std::tuple<int, int, int>, std::size_t> ending_;
};

// Runs of equal `kind_of` along each row; cells whose kind is negative belong to no run.
template <typename KindOf>
AreaCollector collect_areas(const ScreenPicture& screen, KindOf kind_of) {
    AreaCollector collector;
    for (int row = 0; row < screen.rows; ++row) {
        int column = 0;
        while (column < screen.columns) {
            const int kind = kind_of(screen.at(column, row));
            int end = column + 1;
            while (end < screen.columns && kind_of(screen.at(end, row)) == kind) ++end;
            if (kind >= 0) collector.add(row, column, end - column, kind);
            column = end;
        }
    }
    return collector;
}

void append_rect(std::string& out, double x, double y, double width, double height, const char* extra = "") {
    out += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(width) + "\" height=\"" +
           number(height) + "\"" + extra + "/>";
}

int most_common_background(const ScreenPicture& screen) {
    std::array<int, 16> counts{};
    for (const PictureCell& cell : screen.cells) ++counts[static_cast<std::size_t>(background_of(cell))];
    return static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

void append_backgrounds(std::string& out, const ScreenPicture& screen) {
    const int common = most_common_background(screen);
    out += "<rect x=\"" + std::to_string(MARGIN) + "\" y=\"" + std::to_string(MARGIN) + "\" width=\"" +
           std::to_string(screen.columns * CELL_WIDTH) + "\" height=\"" + std::to_string(screen.rows * CELL_HEIGHT) +
           "\" fill=\"" + PALETTE[static_cast<std::size_t>(common)] + "\"/>\n";
    auto areas = collect_areas(screen, [&](const PictureCell& cell) {
        const int colour = background_of(cell);
        return colour == common ? -1 : colour;
    });
    for (int colour = 0; colour < 16; ++colour) {
        std::string group;
        for (const Area& area : areas.areas()) {
            if (area.kind != colour) continue;
            append_rect(group, cell_x(area.column), cell_y(area.row), area.columns * CELL_WIDTH, area.rows * CELL_HEIGHT);
        }
        if (!group.empty()) out += std::string("<g fill=\"") + PALETTE[static_cast<std::size_t>(colour)] + "\">" + group + "</g>\n";
    }
}

void append_blocks(std::string& out, const ScreenPicture& screen) {
    auto areas = collect_areas(screen, [](const PictureCell& cell) {
        const int block = block_index(cell.character);
        return block < 0 ? -1 : block * 16 + foreground_of(cell);
    });
    for (const Area& area : areas.areas()) {
        const BlockShape& shape = BLOCKS[static_cast<std::size_t>(area.kind / 16)];
        std::string extra = std::string(" fill=\"") + PALETTE[static_cast<std::size_t>(area.kind % 16)] + "\"";
        if (*shape.opacity) extra += std::string(" fill-opacity=\"") + shape.opacity + "\"";
        // A half block that spans several rows leaves gaps between them: one shape per row then.
        const bool whole_height = shape.top == 0 && shape.bottom == 1;
        for (int row = 0; row < area.rows; row += whole_height ? area.rows : 1) {
            const int rows = whole_height ? area.rows : 1;
            append_rect(out, cell_x(area.column) + shape.left * CELL_WIDTH,
                        cell_y(area.row + row) + shape.top * CELL_HEIGHT,
                        area.columns * CELL_WIDTH - (1 - shape.right + shape.left) * CELL_WIDTH,
                        rows * CELL_HEIGHT - (1 - shape.bottom + shape.top) * CELL_HEIGHT, extra.c_str());
        }
        out += '\n';
    }
}

// Segments on one line that touch or overlap become one.
std::vector<Segment> merge_segments(std::vector<Segment> segments) {
    // Horizontal lines first, by row then start; vertical ones by column then start.
    auto order = [](const Segment& s) {
        const bool horizontal = s.y1 == s.y2;
        return std::make_tuple(!horizontal, horizontal ? s.y1 : s.x1, horizontal ? s.x1 : s.y1);
    };
    std::sort(segments.begin(), segments.end(),
              [&](const Segment& a, const Segment& b) { return order(a) < order(b); });
    std::vector<Segment> merged;
    for (const Segment& segment : segments) {
        if (!merged.empty()) {
            Segment& last = merged.back();
            const bool same_row = last.y1 == last.y2 && segment.y1 == segment.y2 && last.y1 == segment.y1 && segment.x1 <= last.x2;
            const bool same_column = last.x1 == last.x2 && segment.x1 == segment.x2 && last.x1 == segment.x1 && segment.y1 <= last.y2;
            if (same_row || same_column) {
                last.x2 = std::max(last.x2, segment.x2);
                last.y2 = std::max(last.y2, segment.y2);
                continue;
            }
        }
        merged.push_back(segment);
    }
    return merged;
}

void append_box_lines(std::string& out, const ScreenPicture& screen) {
    std::array<std::vector<Segment>, 16> by_colour;
    for (int row = 0; row < screen.rows; ++row) {
        for (int column = 0; column < screen.columns; ++column) {
            const PictureCell& cell = screen.at(column, row);
            auto arms = box_arms(cell.character);
            if (!arms) continue;
            auto segments = box_segments(*arms, {static_cast<double>(cell_x(column)), static_cast<double>(cell_y(row)),
                                                  CELL_WIDTH, CELL_HEIGHT},
                                         DOUBLE_LINE_GAP);
            auto& lines = by_colour[static_cast<std::size_t>(foreground_of(cell))];
            lines.insert(lines.end(), segments.begin(), segments.end());
        }
    }
    for (std::size_t colour = 0; colour < by_colour.size(); ++colour) {
        if (by_colour[colour].empty()) continue;
        std::string path;
        for (const Segment& line : merge_segments(by_colour[colour])) {
            path += "M" + number(line.x1) + " " + number(line.y1);
            path += line.y1 == line.y2 ? "H" + number(line.x2) : "V" + number(line.y2);
        }
        out += std::string("<path stroke=\"") + PALETTE[colour] + "\" d=\"" + path + "\"/>\n";
    }
}

struct TextRun {
    int column, row, length, colour;
};

// A longer gap starts a new run. Renderers that place only a run's first character (and set
// the rest at the font's own advance) then drift within a few words at most.
constexpr int MAX_BLANKS_IN_RUN = 1;

// Text cells of one colour along a row, short gaps of blanks included, blanks at the ends left out.
std::vector<TextRun> text_runs(const ScreenPicture& screen) {
    std::vector<TextRun> runs;
    for (int row = 0; row < screen.rows; ++row) {
        int column = 0;
        while (column < screen.columns) {
            const PictureCell& first = screen.at(column, row);
            if (first.character == U' ' || !is_text(first.character)) {
                ++column;
                continue;
            }
            const int colour = foreground_of(first);
            int last = column;
            for (int next = column + 1; next < screen.columns; ++next) {
                const PictureCell& cell = screen.at(next, row);
                if (cell.character == U' ') {
                    if (next - last > MAX_BLANKS_IN_RUN) break;
                    continue;
                }
                if (!is_text(cell.character) || foreground_of(cell) != colour) break;
                last = next;
            }
            runs.push_back({column, row, last - column + 1, colour});
            column = last + 1;
        }
    }
    return runs;
}

// Each character is placed at its cell, so the columns hold in any font, monospace or not.
void append_text(std::string& out, const ScreenPicture& screen) {
    const std::vector<TextRun> runs = text_runs(screen);
    for (int colour = 0; colour < 16; ++colour) {
        std::string group;
        for (const TextRun& run : runs) {
            if (run.colour != colour) continue;
            group += "<text x=\"";
            for (int i = 0; i < run.length; ++i) group += (i ? " " : "") + std::to_string(cell_x(run.column + i));
            group += "\" y=\"" + std::to_string(cell_y(run.row) + BASELINE) + "\">";
            for (int i = 0; i < run.length; ++i) append_character(group, screen.at(run.column + i, run.row).character);
            group += "</text>";
        }
        if (!group.empty()) out += std::string("<g fill=\"") + PALETTE[static_cast<std::size_t>(colour)] + "\">" + group + "</g>\n";
    }
}

void append_cursor(std::string& out, const ScreenPicture& screen) {
    if (!screen.cursor || screen.cursor->column >= screen.columns || screen.cursor->row >= screen.rows) return;
    const PictureCell& cell = screen.at(screen.cursor->column, screen.cursor->row);
    const std::string fill = std::string(" fill=\"") + PALETTE[static_cast<std::size_t>(foreground_of(cell))] + "\"";
    append_rect(out, cell_x(screen.cursor->column), cell_y(screen.cursor->row) + CELL_HEIGHT - CURSOR_HEIGHT,
                CELL_WIDTH, CURSOR_HEIGHT, fill.c_str());
    out += '\n';
}

}  // namespace

std::string screen_svg(const ScreenPicture& screen) {
    const std::string width = std::to_string(2 * MARGIN + screen.columns * CELL_WIDTH);
    const std::string height = std::to_string(2 * MARGIN + screen.rows * CELL_HEIGHT);
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
                      "\" viewBox=\"0 0 " + width + " " + height + "\">\n";
    out += "<rect width=\"" + width + "\" height=\"" + height + "\" rx=\"6\" fill=\"#000\"/>\n";
    append_backgrounds(out, screen);
    append_blocks(out, screen);
    out += "<g fill=\"none\" stroke-width=\"" + number(LINE_WIDTH) + "\" stroke-linecap=\"square\">\n";
    append_box_lines(out, screen);
    out += "</g>\n";
    out += std::string("<g ") + FONT + ">\n";
    append_text(out, screen);
    out += "</g>\n";
    append_cursor(out, screen);
    out += "</svg>\n";
    return out;
}

}  // namespace varnel::pictures
