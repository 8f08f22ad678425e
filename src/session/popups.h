// The screen menu and the exit dialog shown over the mirrored screen during a session.
#pragma once

namespace varnel::session {

// Each runs its list box on a pop-up thread while the calling thread waits, with the session's
// wait count at 2 so that nothing is dispatched meanwhile. It closes on the user's answer or when
// the receiver thread ends; closed by the user it leaves the wait count at 3 and the screen
// painted again from the screen image. Main thread, inside a session.

// Makes the chosen screen current (Esc: the one current at opening, again); in sync mode then
// activates the current screen whatever the outcome.
void open_screen_menu();

// Yes shuts the connection down, which ends the session with the wait count left at 2; No or
// Esc restarts the current screen.
void open_exit_dialog();

}  // namespace varnel::session
