// A job for report tests: the results (.ksr) and extra (.ksx) channels open under a scratch
// stem, with helpers that enter variables and model terms as the parsers would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datainput/records.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "model/records.h"
#include "support/tempdir.h"

using korvane::datainput::VarWord;
using korvane::model::TermWord;

namespace korvane_test {

// Owns the job and the scratch paths its output goes to. The directory and stem depend only on the
// tag within a process's temporary directory, so tests that must not share files need different
// tags.
struct ReportFiles {
  korvane::Job job;
  std::filesystem::path dir;
  std::string stem;

  explicit ReportFiles(const std::string& tag)
      : dir(processTempDir() / ("korvane_report_" + tag)) {
    std::filesystem::create_directories(dir);
    stem = (dir / tag).string();
    // The stem and its length are stored separately and have to be set together.
    job.files.OUTSTEM = stem;
    job.files.OUTSTEMLEN = static_cast<std::int32_t>(stem.size());
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsr, stem + ".ksr", false);
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsx, stem + ".ksx", false);
  }

  // Returns the one-based position in VARTABLE, the number that term() takes and that interactions
  // pass as w3 and w4 for their components. Levels are not derived: A with 12 and B with 5 needs
  // 60 given explicitly.
  std::int32_t var(const std::string& name, int levels, int kind = 0, int w3 = 0, int w4 = 0) {
    korvane::datainput::VARREC v;
    v.NAME = name;
    v.word(VarWord::kKind) = kind;
    v.word(VarWord::kLevels) = levels;
    v.word(VarWord::kColumn) = w3;
    v.word(VarWord::kTable) = w4;
    job.data.VARTABLE.push_back(v);
    return static_cast<std::int32_t>(job.data.VARTABLE.size());
  }

  // Terms keep the order of the calls, and their sizes must match the equations the test lays out.
  void term(std::int32_t v, int size, int link = 0) {
    korvane::model::TERMREC t;
    t.word(TermWord::kVariable) = v;
    t.word(TermWord::kSize) = size;
    t.word(TermWord::kLink) = link;
    job.model.MODELTERMS.push_back(t);
  }

  // Reads the file as it is on disk without closing a channel, so close an open one first. A file
  // that cannot be opened gives an empty vector.
  std::vector<std::string> lines(const std::string& ext) const {
    std::ifstream in(stem + ext);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

}  // namespace korvane_test
