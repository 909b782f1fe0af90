// Shared part of the fuzz targets: runs the program in this process on a command file and a
// data file given as bytes, from the command line through the design, leaving out the fit so
// that every input is quick. The directives of a VPREDICT statement are evaluated all the
// same, against a small table of components named after the model terms. The files go to a folder of this process (in memory under
// /dev/shm where it exists, removed at the end); the job's results are written beside them.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/commandline.h"
#include "driver/mainprogram.h"
#include "driver/phases.h"
#include "jobcontrol/job.h"
#include "jobcontrol/stoprun.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"
#include "predict/vpredict.h"

namespace korvane_fuzz {

// Elements of each major workspace: ample for the small inputs of a fuzz run, while a size
// read from the input that does not fit must be refused with a message.
inline constexpr std::int64_t kWorkspaceElements = std::int64_t{1} << 22;

// The data-file names a command file of the corpus may use; each receives the data bytes.
inline constexpr std::string_view kDataNames[] = {"data.txt", "data.csv", "data.dsv", "data.bin"};

inline const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    const auto p = base / ("korvane_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  // The folder goes when the process ends normally, as a fuzz run ends.
  static const struct Remover {
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remover;
  return path;
}

inline void writeFile(const std::string& name, std::string_view bytes) {
  std::ofstream(folder() / name, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// The workspaces are made once and lent to every job, as the program makes them once per process.
inline korvane::jobcontrol::Workspace& workspacePool() {
  static korvane::jobcontrol::Workspace pool = [] {
    korvane::jobcontrol::Workspace w;
    korvane::jobcontrol::ALLOCATEWORKSPACE(w, kWorkspaceElements);
    return w;
  }();
  return pool;
}

// In place of the fit: the VPREDICT directives of the job, when it has any, evaluated against
// the residual and one component per model term ("name;name", as the fit labels a term's
// single parameter), with values 1, 2, ... and a diagonal variance matrix.
inline void evaluateVpredict(korvane::Job& job) {
  if (job.pred.VPREDSET == 0) return;
  std::vector<std::string> labels{"Residual"};
  for (const auto& term : job.model.MODELTERMS) {
    const std::string name = korvane::model::VNAME(job, term.word(korvane::model::TermWord::kVariable));
    labels.push_back(name + ";" + name);
  }
  const std::size_t n = labels.size();
  std::vector<double> values(n), V(n * (n + 1) / 2, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    values[k] = static_cast<double>(k + 1);
    V[(k + 1) * (k + 2) / 2 - 1] = 0.1 * static_cast<double>(k + 1);
  }
  korvane::predict::RUNVPREDICT(job, std::move(labels), std::move(values), std::move(V));
}

// Writes the command file and the data files, then runs the command file's jobs as the program
// does, with an empty console and the fit left out. A typed stop of the run is one of its
// regular ends.
inline void runJob(std::string_view commandFile, std::string_view data) {
  writeFile("job.ks", commandFile);
  for (std::string_view name : kDataNames) writeFile(std::string(name), data);
  const std::filesystem::path caller = std::filesystem::current_path();  // the job moves to its folder
  auto job = std::make_unique<korvane::Job>();
  std::istringstream console;
  job->console = &console;
  korvane::driver::INSTALLROUTINES(*job);
  korvane::driver::PHASES phases;
  phases.FIT = evaluateVpredict;
  job->work = std::move(workspacePool());
  try {
    if (korvane::driver::COMMANDLINE(*job, "korvane " + (folder() / "job.ks").string()))
      korvane::driver::RUNCOMMANDLINE(*job, phases);
  } catch (const korvane::jobcontrol::RunStopped& stop) {
    korvane::driver::ENDSTOPPEDRUN(*job, stop);
  }
  workspacePool() = std::move(job->work);
  std::filesystem::current_path(caller);
}

}  // namespace korvane_fuzz
