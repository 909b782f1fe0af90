// Sample semivariogram of a field of residuals: the library's routine (row lags shared out over
// the thread team) against a plain serial pass over the cells, for fields given as RxC
// arguments (default 50x40 100x80 200x150). Both must give the same values.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "graphics/graphics.h"

namespace {

// Every cell against every cell at a non-negative lag, cell by cell.
std::vector<double> serialPass(const std::vector<double>& e, int nr, int nc) {
  std::vector<double> sv(static_cast<std::size_t>((nr + 1) * (nc + 1)), 0.0);
  for (int i = 0; i < nr; ++i)
    for (int j = 0; j < nc; ++j)
      for (int r = 0; r < nr - i; ++r)
        for (int c = 0; c < nc - j; ++c) {
          const double d = e[i * nc + j] - e[(i + r) * nc + j + c];
          sv[r * (nc + 1) + c] += d * d;
        }
  for (int r = 0; r < nr; ++r)
    for (int c = 0; c < nc; ++c) sv[r * (nc + 1) + c] *= 0.5 / (nr - r) / (nc - c);
  return sv;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> fields(argv + 1, argv + argc);
  if (fields.empty()) fields = {"50x40", "100x80", "200x150"};
  std::printf("threads %d\n%10s %12s %12s %10s\n", omp_get_max_threads(), "field", "library s", "serial s", "max diff");
  std::mt19937 gen(11);
  std::normal_distribution<double> normal(0, 1);
  for (const std::string& f : fields) {
    const int nr = std::atoi(f.c_str()), nc = std::atoi(f.c_str() + f.find('x') + 1);
    std::vector<double> e(static_cast<std::size_t>(nr) * nc);
    for (double& v : e) v = normal(gen);
    std::vector<double> lib, ref;
    const double tl = seconds([&] { lib = korvane::graphics::SEMIVARIOGRAM(e, nr, nc); });
    const double ts = seconds([&] { ref = serialPass(e, nr, nc); });
    double diff = 0;
    for (std::size_t k = 0; k < lib.size(); ++k) diff = std::max(diff, std::abs(lib[k] - ref[k]));
    std::printf("%10s %12.4f %12.4f %10.2e\n", f.c_str(), tl, ts, diff);
  }
  return 0;
}
