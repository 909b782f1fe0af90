// The relationship tests share the machine with other builds: the dense references run on
// one BLAS thread, so that their run time does not depend on how busy the machine is.
#include <gtest/gtest.h>

extern "C" void openblas_set_num_threads(int);

namespace {

class SingleThreadedBlas : public ::testing::Environment {
 public:
  void SetUp() override { openblas_set_num_threads(1); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SingleThreadedBlas);

}  // namespace
