// The screen a replayed terminal ends with, as a picture to draw.
#pragma once

#include "pictures/screen_svg.h"
#include "support/recording_replay.h"

namespace varnel::pictures {

ScreenPicture picture_of(const test::ReplayTerminal& terminal, int columns, int rows);

}  // namespace varnel::pictures
