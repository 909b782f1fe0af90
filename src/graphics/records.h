// Records of the graphics that live in the job state: the window and hard-copy settings.
#pragma once

#include <cstdint>

namespace korvane::graphics {

struct GRAPHSTATE {
  bool WINDOWOPEN = false;
  std::int32_t SCREENDISPLAY = 0;  // -1 by "!V", 0 by "!N"
  std::int32_t HARDCOPYDRIVER = 2;  // 2 EPS, 11 on Windows hosts
  std::int32_t PAGEWIDTH = 432;
  std::int32_t PAGEHEIGHT = 243;
  std::int32_t FILECOUNTER = 0;
};

}  // namespace korvane::graphics
