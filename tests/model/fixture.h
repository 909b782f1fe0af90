// A small job for the model tests: data fields, records and a command file in memory.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/qualifiers.h"
#include "model/design.h"
#include "model/modelline.h"
#include "support/tempdir.h"
#include "support/channeltext.h"

using korvane::datainput::VarWord;
using korvane::model::TermWord;

namespace korvane::testing {

inline constexpr float NA = MISSINGVALUE;

struct FieldSpec {
  std::string name;
  std::int32_t kind;    // 0 variate, 2 integer-coded factor
  std::int32_t levels;  // 1 for a variate
};

inline std::string resultsPath() {
  return (korvane_test::processTempDir() / "korvane_model_test.ksr").string();
}

// The primary results written so far.
inline std::string resultsText(Job& job) { return korvane_test::channelText(job, kKsr, resultsPath()); }

// A job with the given fields and records (one value per field, level codes for factors),
// a workspace, and the remaining command-file lines on channel 7.
inline std::unique_ptr<Job> makeJob(const std::vector<FieldSpec>& fields,
                                    const std::vector<std::vector<float>>& records) {
  auto job = std::make_unique<Job>();
  job->PHASECODE = 30000;  // an Abort fails the job
  jobcontrol::ALLOCATEWORKSPACE(job->work, 400000);
  jobcontrol::OPENCHANNEL(*job, kKsr, resultsPath(), false);
  job->routines.FINDVARIABLE = [](Job& j, std::string_view name) { return datainput::FINDVARIABLE(j, name); };
  for (const FieldSpec& f : fields) {
    datainput::VARREC rec;
    rec.word(VarWord::kKind) = f.kind;
    rec.word(VarWord::kLevels) = f.levels;
    rec.word(VarWord::kColumn) = ++job->data.NFIELDS;
    if (f.kind == 1) job->data.NFIELDS += f.levels - 1;  // a group field spans `levels` columns
    rec.NAME = f.name;
    datainput::APPENDVARIABLE(*job, rec);
  }
  job->data.DATAROWS = job->data.NFIELDS;
  job->data.NRECORDS = static_cast<std::int32_t>(records.size());
  job->data.NDATAROWS = job->data.NRECORDS;
  for (const auto& r : records) job->data.DATAARRAY.insert(job->data.DATAARRAY.end(), r.begin(), r.end());
  // Missing counts of the variates, as the data summary leaves them.
  for (std::int32_t v = 1; v <= job->data.NVARS; ++v) {
    const std::int32_t c = datainput::VAR(*job, v).word(VarWord::kColumn);
    for (const auto& r : records)
      if (r[c - 1] == NA) ++datainput::VAR(*job, v).word(VarWord::kMissing);
  }
  return job;
}

// Puts `text` in JOBLINE and the following lines on channel 7.
inline void setLine(Job& job, const std::string& text, const std::string& following = "") {
  job.line.set(text);
  job.line.JOBLINELEN = static_cast<std::int32_t>(std::min<std::size_t>(text.size() + 1, 200));
  jobcontrol::ATTACHINPUT(job, kCommandFile, std::make_unique<std::istringstream>(following));
}

// Parses a model line and, when given, a RESIDUAL line, as the statement phase would.
inline void parseModel(Job& job, const std::string& model, const std::string& residual = "") {
  setLine(job, model, residual);
  model::PARSEMODEL(job);
  if (!residual.empty() && job.JOBSTATUS <= 0) {
    job.JOBSTATUS = 0;
    setLine(job, residual);
    model::PARSERESIDUAL(job);
  }
  if (job.JOBSTATUS < 0) job.JOBSTATUS = 0;
}

using DesignRow = std::vector<std::pair<int, double>>;

// The design rows as (equation, value) pairs, read from the design store.
inline std::vector<DesignRow> designRows(Job& job) {
  const model::DESIGNSTORE& d = job.model.DESIGN;
  std::vector<DesignRow> rows;
  for (std::int32_t r = 1; r <= job.model.NDESIGNROWS; ++r) {
    DesignRow row;
    for (std::int64_t k = d.DESIGNPTR[r - 1]; k < d.DESIGNPTR[r]; ++k) row.emplace_back(d.DESIGNCOL[k - 1], d.DESIGNVAL[k - 1]);
    rows.push_back(row);
  }
  return rows;
}

// The record of design row r.
inline std::int32_t designRecord(Job& job, std::int32_t r) { return job.model.DESIGN.RECORD(r); }

// Forms the design of a parsed model as the main program does.
inline void formDesign(Job& job) {
  job.JOBSTATUS = 0;
  model::SETUPTERMS(job);
  if (job.JOBSTATUS > 0) return;
  model::FORMDESIGN(job);
}

// Names of the model terms in fitted order.
inline std::vector<std::string> fittedNames(Job& job) {
  std::vector<std::string> names;
  for (const auto& t : job.model.MODELTERMS)
    names.push_back(datainput::VAR(job, std::abs(t.word(TermWord::kVariable))).NAME);
  return names;
}

}  // namespace korvane::testing
