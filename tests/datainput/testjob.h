// A small job for data-input tests: workspaces of a few million elements, the results file
// (channel 11) and the listing (channel 13) in a temporary folder, readable back as text.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "datainput/records.h"
#include "jobcontrol/job.h"
#include "support/tempdir.h"
#include "support/channeltext.h"

namespace korvane::testing {

class DataJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short folder name: file names in command lines are read as words of 64 characters.
    static int serial = 0;
    dir = korvane_test::processTempDir() /
          ("kdi" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(jobcontrol::ALLOCATEWORKSPACE(job.work, 4'000'000));
    jobcontrol::OPENCHANNEL(job, kKsr, (dir / "out.ksr").string(), false);
    jobcontrol::OPENCHANNEL(job, kKsl, (dir / "out.ksl").string(), false);
  }
  void TearDown() override {
    jobcontrol::CLOSEINPUT(job, kDataFile);
    jobcontrol::CLOSEINPUT(job, kIncludeFile);
    job.data.SAVEFILE.reset();
    job.data.PRNTFILE.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Text written to the results file so far.
  std::string results() { return korvane_test::channelText(job, kKsr, (dir / "out.ksr").string()); }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream out(dir / name, std::ios::binary);
    out << text;
  }

  // True when a message beginning with `text` is queued.
  bool queued(const std::string& text) const {
    for (int k = 0; k < job.messages.MSGCOUNT; ++k)
      if (job.messages.MSGTEXT[k].rfind(text, 0) == 0) return true;
    return false;
  }

  Job job;
  std::filesystem::path dir;
};

}  // namespace korvane::testing
