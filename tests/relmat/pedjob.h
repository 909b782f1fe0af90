// A job for the pedigree tests: workspaces, the results file (channel 11) in a temporary
// folder, the output stem there, and helpers that read a pedigree given as text or a
// relationship-file line and read back the entries of the relationship-matrix table and the
// files written from them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "relmat/pedigree.h"
#include "relmat/relmat.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "tabular.h"
#include "support/channeltext.h"

namespace korvane::relmat::testing {

class PedJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh job for every case of a table that calls TearDown and SetUp in turn.
    std::destroy_at(&job);
    std::construct_at(&job);
    static int serial = 0;
    dir = korvane_test::processTempDir() / ("kped" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(jobcontrol::ALLOCATEWORKSPACE(job.work, 2'000'000));
    jobcontrol::OPENCHANNEL(job, 11, path("out.ksr"), false);
    job.files.OUTSTEM = path("job");
    RELMATALLOCATE(job, kFirstCapacity);
  }
  void TearDown() override {
    jobcontrol::CLOSEINPUT(job, 8);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream out(dir / name, std::ios::binary);
    out << text;
  }

  std::string results() { return korvane_test::channelText(job, kKsr, path("out.ksr")); }

  // True when a message beginning with `text` (trailing blanks aside) is queued.
  bool queued(const std::string& text) const {
    const std::string_view head = jobcontrol::trimRight(text);
    for (int k = 0; k < job.messages.MSGCOUNT; ++k)
      if (job.messages.MSGTEXT[k].rfind(head, 0) == 0) return true;
    return false;
  }

  // Writes `text` as the pedigree file `name` and reads it with the pedigree line
  // "<file> <qualifiers>"; true when the job did not fail.
  bool readPedigree(const std::string& text, const std::string& qualifiers = "", const std::string& name = "ped.txt") {
    write(name, text);
    job.line.set(path(name) + " " + qualifiers);
    job.line.JOBLINELEN = static_cast<std::int32_t>(jobcontrol::trimRight(job.line.JOBLINE).size()) + 1;
    READPEDIGREE(job);
    jobcontrol::CLOSEINPUT(job, 8);
    return job.JOBSTATUS == 0;
  }

  // Reads the relationship-file line `line`; true when the job did not fail.
  bool readLine(const std::string& line) {
    job.line.set(line);
    job.line.JOBLINELEN = static_cast<std::int32_t>(jobcontrol::trimRight(job.line.JOBLINE).size()) + 1;
    READGSTRUCT(job);
    jobcontrol::CLOSEINPUT(job, 8);
    return job.JOBSTATUS == 0;
  }

  // The inverse of a table entry (entry 1: the pedigree's, in birth order) as a dense matrix.
  Dense entryInverse(std::int32_t entry = kPedigreeEntry) const {
    const INVERSEROWS rows(job, entry);
    Dense M;
    M.n = static_cast<int>(rows.order());
    M.a.assign(static_cast<std::size_t>(M.n) * M.n, 0.0);
    for (std::int64_t i = 1; i <= rows.order(); ++i)
      rows.row(i, [&](std::int64_t j, double v) {
        M.at(static_cast<int>(i - 1), static_cast<int>(j - 1)) = v;
        M.at(static_cast<int>(j - 1), static_cast<int>(i - 1)) = v;
      });
    return M;
  }
  // The inverse of the entry added last.
  Dense lastInverse() const { return entryInverse(job.relmat.NRELMAT); }

  double entryLogDet() { return job.work.R(field(job.relmat.entry(kPedigreeEntry), kLogDet)); }

  // Identifiers in birth order (record p).
  std::vector<std::string> birthOrder() {
    std::vector<std::string> ids;
    for (std::int32_t p = 1; p <= job.ped.tree.COUNT; ++p) ids.push_back(PEDIDTEXT(job, p));
    return ids;
  }

  Job job;
  std::filesystem::path dir;
};

// The largest difference between two matrices whose rows and columns are named by `rowsA`
// and `rowsB` (the same names in other orders).
inline double maxDifference(const Dense& a, const std::vector<std::string>& rowsA, const Dense& b,
                            const std::vector<std::string>& rowsB) {
  std::map<std::string, int> at;
  for (std::size_t i = 0; i < rowsB.size(); ++i) at[rowsB[i]] = static_cast<int>(i);
  double worst = 0.0;
  for (int i = 0; i < a.n; ++i)
    for (int j = 0; j < a.n; ++j)
      worst = std::max(worst, std::abs(a.at(i, j) - b.at(at.at(rowsA[i]), at.at(rowsA[j]))));
  return worst;
}

inline std::string pedigreeText(const std::vector<Line>& lines, bool extras = false) {
  std::string text;
  for (const Line& l : lines) {
    text += l.id + " " + (l.sire.empty() ? "0" : l.sire) + " " + (l.dam.empty() ? "0" : l.dam);
    if (extras) text += " " + std::to_string(l.sex);
    text += "\n";
  }
  return text;
}

}  // namespace korvane::relmat::testing
