// Shared part of the fuzz targets: runs the program in this process on a command file and a
// data file given as bytes, from the command line through the design, leaving out the fit so
// that every input is quick. The files go to a folder of this process (in memory under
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

#include "driver/commandline.h"
#include "driver/mainprogram.h"
#include "driver/phases.h"
#include "jobcontrol/job.h"
#include "jobcontrol/stoprun.h"
#include "jobcontrol/workspace.h"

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
  phases.FIT = [](korvane::Job&) {};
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
