// The layers of the program run one way: a source file may include the headers of its own
// folder and of folders ranked below it, never of a folder ranked above it. A lower layer that
// must reach a higher one is handed a function by the driver (jobcontrol::ROUTINES). The
// records headers are plain data gathered in the job state, so any file above the numerical
// core may include them. The numerical core (kernels, variance structures, solver) does not
// see the job state: no job.h, and no records of a folder above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Folder ranks, lowest first: the runtime, then each subsystem above everything it uses.
// The model records sit below the variance structures and the solver, which read them.
// Graphics sits just below the driver: it draws the report's normal-probability plot into
// its residual graphs, and the report reaches those graphs through jobcontrol::ROUTINES.
const std::map<std::string, int> kRanks = {
    {"jobcontrol", 0}, {"kernels", 1}, {"datainput", 2}, {"model", 3},
    {"varstruct", 4},  {"solver", 5},  {"relmat", 6},    {"reml", 7},
    {"predict", 8},    {"report", 9},  {"graphics", 10}, {"driver", 11},
};

struct Include {
  std::string file;    // path below src/
  std::string target;  // the included header, as written
};

// The header of a line `#include "folder/header"` (spaces allowed around `#`), else empty.
std::string quotedInclude(const std::string& line) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return {};
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return {};
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || line[at] != '"') return {};
  const size_t close = line.find('"', at + 1);
  if (close == std::string::npos || close == at + 1) return {};
  return line.substr(at + 1, close - at - 1);
}

// Every project include ("folder/header") of the sources under src/<folder>.
std::vector<Include> projectIncludes(const fs::path& src, const std::string& folder) {
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(src / folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (const std::string target = quotedInclude(line); !target.empty())
        found.push_back({fs::relative(entry.path(), src).string(), target});
  }
  return found;
}

// The numerical core, which must not see the job state: it takes the run's narrow view
// (jobcontrol::RunContext) and its inputs as arguments. It may read the records of its own
// folder and of the folders below it (the model's terms and structure records), never the job
// nor the records of a folder above it.
const std::vector<std::string> kWithoutJob = {"kernels", "varstruct", "solver"};

bool isRecords(const std::string& target) { return target.ends_with("/records.h"); }

// Why `include` breaks the layering (empty when it does not).
std::string breach(const std::string& folder, const Include& include) {
  const bool core = std::find(kWithoutJob.begin(), kWithoutJob.end(), folder) != kWithoutJob.end();
  if (core && include.target == "jobcontrol/job.h")
    return include.file + " includes " + include.target + " of the job state";
  const auto slash = include.target.find('/');
  if (slash == std::string::npos) return "";  // a header beside the file
  const std::string target = include.target.substr(0, slash);
  if (target == folder || (!core && isRecords(include.target))) return "";
  const auto rank = kRanks.find(target);
  if (rank == kRanks.end()) return include.file + " includes " + include.target + " of an unranked folder";
  if (rank->second > kRanks.at(folder))
    return include.file + " includes " + include.target + " from a higher layer";
  return "";
}

}  // namespace

TEST(Layering, EveryFolderHasARank) {
  const fs::path src = fs::path(KORVANE_SOURCE_DIR) / "src";
  for (const auto& entry : fs::directory_iterator(src)) {
    if (!entry.is_directory()) continue;
    EXPECT_TRUE(kRanks.count(entry.path().filename().string()))
        << entry.path().filename() << " needs a rank in the layering table";
  }
}

TEST(Layering, IncludesRunDownTheLayers) {
  const fs::path src = fs::path(KORVANE_SOURCE_DIR) / "src";
  bool sawDriverInclude = false;
  for (const auto& [folder, rank] : kRanks) {
    if (!fs::is_directory(src / folder)) continue;
    for (const Include& include : projectIncludes(src, folder)) {
      sawDriverInclude |= folder == "driver" && include.target == "reml/reml.h";
      const std::string why = breach(folder, include);
      EXPECT_TRUE(why.empty()) << why;
    }
  }
  EXPECT_TRUE(sawDriverInclude) << "the scan did not read the driver's includes";
}

// The rule itself, on includes written for the purpose.
TEST(Layering, RuleSeparatesDownwardFromUpwardIncludes) {
  const struct {
    const char* folder;
    const char* target;
    bool allowed;
  } cases[] = {
      {"model", "datainput/vartable.h", true},  {"model", "model/design.h", true},
      {"datainput", "model/records.h", true},   {"report", "reml/reml.h", true},
      {"driver", "report/fitreport.h", true},   {"model", "local.h", true},
      {"datainput", "model/design.h", false},   {"reml", "report/fitreport.h", false},
      {"jobcontrol", "driver/phases.h", false}, {"kernels", "jobcontrol/runcontext.h", true},
      {"kernels", "jobcontrol/job.h", false},   {"varstruct", "jobcontrol/job.h", false},
      {"solver", "jobcontrol/job.h", false},    {"solver", "model/records.h", true},
      {"varstruct", "relmat/records.h", false}, {"kernels", "model/records.h", false},
      {"solver", "reml/records.h", false},      {"report", "relmat/records.h", true},
      {"solver", "unknown/thing.h", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(breach(c.folder, {std::string(c.folder) + "/x.cpp", c.target}).empty(), c.allowed)
        << c.folder << " -> " << c.target;
}

// The records headers are plain data: they include the standard library and other records
// headers only, besides the two plain types they hold (the parameter set, whose accessors only
// read and write its arrays, and the channel numbers), and they declare no routine of the job.
TEST(Layering, RecordsHeadersArePlainData) {
  const fs::path src = fs::path(KORVANE_SOURCE_DIR) / "src";
  const std::vector<std::string> plainTypes = {"model/paramset.h", "jobcontrol/channels.h"};
  int seen = 0;
  for (const auto& [folder, rank] : kRanks) {
    const fs::path records = src / folder / "records.h";
    if (!fs::exists(records)) continue;
    ++seen;
    std::ifstream in(records);
    for (std::string line; std::getline(in, line);) {
      const std::string target = quotedInclude(line);
      if (!target.empty()) {
        EXPECT_TRUE(isRecords(target) ||
                    std::find(plainTypes.begin(), plainTypes.end(), target) != plainTypes.end())
            << folder << "/records.h includes " << target;
      }
      EXPECT_EQ(line.find("job.h"), std::string::npos) << folder << "/records.h: " << line;
    }
  }
  EXPECT_GE(seen, 8) << "the scan found too few records headers";
}
