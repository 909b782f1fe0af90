// The drawing tests let go of the font caches at the end, as the program does when a run
// ends, so that a leak checker sees only what the tests themselves keep.
#include <gtest/gtest.h>

#include "graphics/kit.h"

namespace {

class FontCaches : public ::testing::Environment {
 public:
  void TearDown() override { korvane::graphics::KitRelease(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FontCaches);

}  // namespace
