// Cells, colours and the cursor read back from the emulator.
#include "pictures/replay_picture.h"

namespace varnel::pictures {

// Copies the replayed terminal row by row, left to right, so the cell at a column and row lands at
// index row * columns + column. The cursor stays unset when the terminal hides it.
ScreenPicture picture_of(const test::ReplayTerminal& terminal, int columns, int rows) {
    ScreenPicture picture;
    picture.columns = columns;
    picture.rows = rows;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const test::ReplayedCell cell = terminal.cell(column, row);
            picture.cells.push_back({cell.character, cell.foreground, cell.background});
        }
    }
    if (terminal.cursor_visible()) picture.cursor = CursorPlace{terminal.cursor_column(), terminal.cursor_row()};
    return picture;
}

}  // namespace varnel::pictures
