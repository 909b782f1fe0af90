// The kernel tests share the machine with other builds: the reference computations and the
// kernels' own BLAS calls run on one BLAS thread, so that the run time does not depend on
// how busy the machine is. The parallel loops of the kernels still run on the OpenMP team.
#include <gtest/gtest.h>

extern "C" void openblas_set_num_threads(int);

namespace {

class SingleThreadedBlas : public ::testing::Environment {
 public:
  void SetUp() override { openblas_set_num_threads(1); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SingleThreadedBlas);

}  // namespace
