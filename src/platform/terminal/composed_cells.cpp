// Composing a cell once: colour pair and attributes from the Windows attribute, the glyph from the
// code page.
#include "platform/terminal/composed_cells.h"

namespace varnel::platform {

// Frees the tables themselves, so a reference that cell() returned earlier dangles after this
// call.
void ComposedCells::reset(const std::array<wchar_t, 256>* glyphs, ColourModel model) {
    glyphs_ = glyphs;
    model_ = model;
    for (auto& table : tables_) table.reset();
    tables_in_use_ = 0;
}

const cchar_t& ComposedCells::cell(std::uint8_t byte, std::uint16_t attribute) {
    // Attributes 0x0107 and 0x0007 both use table 0x07.
    const std::uint8_t colours = static_cast<std::uint8_t>(attribute & 0xFF);
    std::unique_ptr<Table>& table = tables_[colours];
    if (!table) {
        // With 32 tables in use, a 33rd colour byte frees them all and the count restarts at 1.
        // `table` stays valid, because reset empties the array's slots without moving them.
        if (tables_in_use_ == TABLES_KEPT) reset(glyphs_, model_);
        table = std::make_unique<Table>();
        ++tables_in_use_;
    }
    cchar_t& composed = table->cells[byte];
    if (!table->composed.test(byte)) {
        const CellStyle style = style_for_attribute(colours, model_);
        const attr_t attributes = (style.bold ? A_BOLD : A_NORMAL) | (style.reverse ? A_REVERSE : A_NORMAL);
        // setcchar takes a null-terminated wide string; without a glyph table every byte shows as
        // '?'.
        const wchar_t text[2] = {glyphs_ ? (*glyphs_)[byte] : L'?', L'\0'};
        setcchar(&composed, text, attributes, static_cast<short>(style.pair), nullptr);
        table->composed.set(byte);
    }
    return composed;
}

}  // namespace varnel::platform
