// The screen window of a build without the window toolkit: there is none.
#include "graphics/screen.h"

namespace korvane::graphics {

std::shared_ptr<WINDOWBACKEND> OPENSCREENWINDOW() { return nullptr; }

}  // namespace korvane::graphics
