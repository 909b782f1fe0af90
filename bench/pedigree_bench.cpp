// Pedigree benchmark: simulates a pedigree of N animals in eight generations (founders one
// tenth, one parent in ten unknown, a few hundred sires per generation), writes it with its
// lines shuffled, and times the pedigree reader on it: identifiers into the store, the
// birth-order sort and the inverse with its log-determinant. The inverse alone is timed again
// on the sorted store. Prints one line per N with the peak resident memory of the process
// once the pedigree has been read (run one size per process for its own peak).
//
// Usage: pedigree_bench [N ...]   (default 100000)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "relmat/pedigree.h"
#include "relmat/relmat.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

constexpr int kGenerations = 8;
constexpr double kUnknownParent = 0.10;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long peakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

struct Animal {
  std::int64_t id, sire, dam;  // parents -1 when unknown
};

// A simulated pedigree, shuffled.
std::vector<Animal> simulate(std::int64_t n, std::mt19937_64& rng) {
  std::vector<Animal> animals;
  animals.reserve(static_cast<std::size_t>(n));
  std::vector<std::int64_t> sires, dams;
  const std::int64_t founders = n / 10;
  const std::int64_t perGeneration = (n - founders) / kGenerations;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::int64_t k = 0; k < founders; ++k) {
    animals.push_back({k, -1, -1});
    (k % 2 == 0 ? sires : dams).push_back(k);
  }
  std::int64_t next = founders;
  for (int g = 1; g <= kGenerations && next < n; ++g) {
    // A few hundred of the youngest sires; dams of about the last generation.
    const std::size_t sireCount = std::min<std::size_t>(sires.size(), 300);
    const std::size_t damFrom = dams.size() > static_cast<std::size_t>(perGeneration) ? dams.size() - perGeneration : 0;
    std::vector<std::int64_t> newSires, newDams;
    const std::int64_t last = g == kGenerations ? n : std::min(n, next + perGeneration);
    for (; next < last; ++next) {
      const std::int64_t s = sires[sires.size() - 1 - rng() % sireCount];
      const std::int64_t d = dams[damFrom + rng() % (dams.size() - damFrom)];
      animals.push_back({next, u(rng) < kUnknownParent ? -1 : s, u(rng) < kUnknownParent ? -1 : d});
      (next % 2 == 0 ? newSires : newDams).push_back(next);
    }
    sires.insert(sires.end(), newSires.begin(), newSires.end());
    dams.insert(dams.end(), newDams.begin(), newDams.end());
  }
  std::shuffle(animals.begin(), animals.end(), rng);
  return animals;
}

std::string name(std::int64_t k) { return k < 0 ? std::string("0") : std::string(1, 'a').append(std::to_string(k)); }

void bench(std::int64_t n, const std::filesystem::path& dir) {
  std::mt19937_64 rng(20240611);
  const std::filesystem::path file = dir / ("ped_" + std::to_string(n) + ".txt");
  {
    std::ofstream out(file);
    for (const Animal& a : simulate(n, rng)) out << name(a.id) << ' ' << name(a.sire) << ' ' << name(a.dam) << '\n';
  }
  auto job = std::make_unique<Job>();
  jobcontrol::ALLOCATEWORKSPACE(job->work, 40 * n + 1000);
  jobcontrol::OPENCHANNEL(*job, kKsr, (dir / "bench.ksr").string(), false);
  job->files.OUTSTEM = (dir / "bench").string();
  relmat::RELMATALLOCATE(*job, relmat::kFirstCapacity);
  job->line.set(file.string());
  job->line.JOBLINELEN = static_cast<std::int32_t>(file.string().size()) + 1;

  const auto t0 = Clock::now();
  relmat::READPEDIGREE(*job);
  const double total = seconds(t0);
  const long peakRead = peakMegabytes();
  if (job->JOBSTATUS != 0) {
    std::printf("N = %lld: the pedigree reader failed (status %d)\n", static_cast<long long>(n), job->JOBSTATUS);
    return;
  }
  const relmat::RELMATENTRY& e = job->relmat.entry(relmat::kPedigreeEntry);
  const std::int64_t elements = relmat::field(e, relmat::kElements);
  const double logdet = job->work.R(relmat::field(e, relmat::kLogDet));

  // The inverse alone, on the sorted store, in scratch above the used marks.
  const std::int32_t m = job->ped.tree.COUNT;
  const std::size_t size = static_cast<std::size_t>(m) + 1;
  std::vector<std::int32_t> cells(8 * size), links(size), sex(size);
  std::vector<double> values(4 * size), F(size), onePlusF(size), d(size), L(size), v(size);
  relmat::AINVSTORE S;
  S.cells = cells.data();
  S.values = values.data();
  S.capacity = static_cast<std::int64_t>(4 * size);
  relmat::AINVARRAYS a{F.data(), onePlusF.data(), d.data(), L.data(), links.data(), v.data(), sex.data()};
  const auto t1 = Clock::now();
  const relmat::AINVRESULT r = relmat::R7WAIG(*job, S, m, {}, 0, job->ped.PED, a);
  const double inverse = seconds(t1);
  std::printf(
      "N = %8lld  read+sort+inverse %7.3f s (peak memory %4ld MB)  inverse alone %7.3f s  "
      "elements %10lld  ln|A| %.4e%s\n",
      static_cast<long long>(n), total, peakRead, inverse, static_cast<long long>(elements), logdet,
      r.status == 0 ? "" : "  (second pass failed)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes;
  for (int k = 1; k < argc; ++k) sizes.push_back(std::atoll(argv[k]));
  if (sizes.empty()) sizes = {100000};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvane_pedbench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const std::int64_t n : sizes) bench(n, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
