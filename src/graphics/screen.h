// The kit's window on the desktop: the start-up window, the pages on screen, the dialogs,
// the file chooser and the editor. Built with the window toolkit when it is present; without
// it, or without a display, there is no screen window and the program keeps to the console.
#pragma once

#include <memory>

#include "graphics/kit.h"

namespace korvane::graphics {

// The screen window for the kit (KITSTATE::window); null when this build has no window
// toolkit or no display can be opened.
std::shared_ptr<WINDOWBACKEND> OPENSCREENWINDOW();

}  // namespace korvane::graphics
