// The question whether to leave the program, as a two-item list box.
#pragma once

#include <atomic>

#include "widgets/list_box.h"

namespace varnel::widgets {

// 1 once the user chose Yes in an exit dialog. Whoever asks clears it first and reads it after;
// the dialogs only ever set it. A pop-up thread writes it while the main thread waits.
extern std::atomic<int> exit_confirmed;

inline constexpr std::uint32_t EXIT_CHOICE_YES = 0;
inline constexpr std::uint32_t EXIT_CHOICE_NO = 1;

// The Yes/No list, "Yes" selected, with its separator line on `row` (the top border two rows
// above it, the bottom border three below).
ListBox exit_list_box(int row);

// Asks on rows 10 to 15 and reads console records until Enter or Esc answers; Enter on "Yes"
// sets exit_confirmed. Does not clear the screen afterwards. Main thread, outside a session.
void exit_dialog();

}  // namespace varnel::widgets
