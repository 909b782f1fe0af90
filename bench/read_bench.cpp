// Benchmark of the data reader on large inputs: a factor with as many levels as records (the
// animal identifiers of a breeding data set, once as integer codes and once as labels, in a
// random order) and a wide file of many named columns. Writes the files to a temporary
// folder, then times the field definitions and the data reading in this process.
//
// Usage: read_bench [records for the levels case] [columns for the wide case]
//        (defaults 1000000 and 100000; the wide case has 100 records)
//        read_bench JOB.ks [repetitions]: reads the field definitions and the data file of a
//        job of one's own (in its folder) that many times (default 5) and prints the median
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "datainput/fielddefs.h"
#include "datainput/readdata.h"
#include "driver/jobstart.h"
#include "driver/phases.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/workspace.h"

using namespace korvane;

namespace {

namespace fs = std::filesystem;

constexpr int kWideRecords = 100;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads `definitions` (field lines, data-file line and model line; the title is the job
// start's) and the data file they name as the program does, with the workspace of the default
// size (option -w1). Returns the wall and processor seconds taken and the records read.
struct Timing {
  double wall = 0.0, cpu = 0.0;
  std::int64_t records = 0;
};

Timing timeReading(const fs::path& folder, const std::string& definitions) {
  auto job = std::make_unique<Job>();
  if (!jobcontrol::ALLOCATEWORKSPACE(job->work, driver::WORKSPACEELEMENTS(1))) {
    std::fprintf(stderr, "read_bench: no memory for the workspace\n");
    std::exit(1);
  }
  driver::INSTALLROUTINES(*job);
  job->files.OUTSTEM = (folder / "bench").string();
  jobcontrol::OPENCHANNEL(*job, kKsr, job->files.OUTSTEM + ".ksr", false);
  jobcontrol::SETQUALIFIER(*job, "   ", 0);
  jobcontrol::ATTACHINPUT(*job, kCommandFile, std::make_unique<std::istringstream>(definitions));
  const double start = now();
  const std::clock_t cpuStart = std::clock();
  datainput::FIELDDEFS(*job);
  datainput::READDATA(*job);
  const Timing t{now() - start, static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC, job->data.NRECORDS};
  if (job->JOBSTATUS > 0) {
    std::fprintf(stderr, "read_bench: the reading failed; see %s.ksr\n", job->files.OUTSTEM.c_str());
    std::exit(1);
  }
  return t;
}

// n records of an integer identifier and a label identifier, each with n levels in a random
// order, and a response.
void writeLevels(const fs::path& file, std::int64_t n) {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(n));
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(20260101));
  std::ofstream out(file);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> y(0.0, 10.0);
  char line[96];
  for (const std::int64_t id : ids) {
    std::snprintf(line, sizeof line, "%lld A%lld %.3f\n", static_cast<long long>(id * 7 + 1000000),
                  static_cast<long long>(id), y(rng));
    out << line;
  }
}

void writeWide(const fs::path& file, int columns) {
  std::ofstream out(file);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> digit(0, 9);
  for (int r = 0; r < kWideRecords; ++r) {
    std::string line;
    line.reserve(static_cast<std::size_t>(columns) * 2 + 8);
    for (int c = 0; c <= columns; ++c) {
      line += static_cast<char>('0' + digit(rng));
      line += c == columns ? '\n' : ' ';
    }
    out << line;
  }
}

// The field definitions, data-file line and model line of a job file: its lines after the title.
std::string jobDefinitions(const fs::path& file) {
  std::ifstream in(file);
  std::string title, rest, line;
  std::getline(in, title);
  while (std::getline(in, line)) rest += line + "\n";
  return rest;
}

int timeJob(const fs::path& file, int repetitions) {
  const fs::path job = fs::absolute(file);
  const fs::path folder = fs::temp_directory_path() / ("korvane_read_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::current_path(job.parent_path());
  const std::string definitions = jobDefinitions(job);
  std::vector<double> walls;
  std::int64_t records = 0;
  for (int k = 0; k < std::max(repetitions, 1); ++k) {
    const Timing t = timeReading(folder, definitions);
    walls.push_back(t.wall);
    records = t.records;
  }
  std::sort(walls.begin(), walls.end());
  std::printf("%s: %lld records read in %.4f s (median of %zu; %.4f to %.4f s)\n", job.filename().c_str(),
              static_cast<long long>(records), walls[walls.size() / 2], walls.size(), walls.front(), walls.back());
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && fs::path(argv[1]).extension() == ".ks") return timeJob(argv[1], argc > 2 ? std::atoi(argv[2]) : 5);
  const std::int64_t records = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int columns = argc > 2 ? std::atoi(argv[2]) : 100000;
  const fs::path folder = fs::temp_directory_path() / ("korvane_read_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);

  writeLevels(folder / "levels.txt", records);
  const Timing levels =
      timeReading(folder, " animal !I\n label !A\n y\n" + (folder / "levels.txt").string() + "\ny ~ mu\n");
  std::printf("%lld records, two factors of %lld levels (codes and labels): %.2f s (%.2f s processor)\n",
              static_cast<long long>(levels.records), static_cast<long long>(records), levels.wall, levels.cpu);

  writeWide(folder / "wide.txt", columns);
  std::string definitions = " y\n";
  for (int c = 1; c <= columns; ++c) definitions += " x" + std::to_string(c) + "\n";
  definitions += (folder / "wide.txt").string() + "\ny ~ mu\n";
  const Timing wide = timeReading(folder, definitions);
  std::printf("%lld records of %d named columns: %.2f s (%.2f s processor)\n", static_cast<long long>(wide.records),
              columns + 1, wide.wall, wide.cpu);

  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
