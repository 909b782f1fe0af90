// Command-file lines that make variables of the variable table: "!CON name factor values", a
// covariate whose value for a record is the listed value of the record's level of a factor,
// and "!SUB name factor levels", a factor of the listed levels of another factor. The line
// reader hands these lines over as it meets them.
#include "datainput/valuelists.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "datainput/vartable.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/records.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/tokenizers.h"
#include "jobcontrol/workspace.h"

namespace korvane::datainput {

using jobcontrol::CHANNEL;
using jobcontrol::kAbort;
using jobcontrol::kJobLineWidth;
using jobcontrol::LINESTATE;
using jobcontrol::QUEUEMESSAGE;
using jobcontrol::READVALUELIST;
using jobcontrol::RESULTSOUT;
using jobcontrol::TAKERWORK;
using jobcontrol::trimRight;

namespace {

constexpr int kMaxListValues = 1000;  // values of a !CON or !SUB list

std::string nextWord(Job& job, int& pos, std::size_t width) {
  std::string word;
  jobcontrol::NEXTFIELD(job, job.line.JOBLINE, pos, word, ',', 0, kJobLineWidth);
  if (word.size() > width) word.resize(width);
  return word;
}

int firstBlank(const LINESTATE& line) { return static_cast<int>(std::min(line.JOBLINE.find(' '), std::size_t{kJobLineWidth - 1})) + 1; }

void echo(Job& job) { RESULTSOUT(job) << trimRight(job.line.JOBLINE) << '\n'; }

// The data column of a factor word: a number is the column itself; a name the column of its
// variable (0 when not found). `entry` returns the variable's entry (0 for a number).
std::int32_t factorColumn(Job& job, const std::string& word, std::int32_t& entry) {
  entry = 0;
  if (word.empty()) return 0;
  if (static_cast<unsigned char>(word[0]) < 'A') {
    std::int32_t column = 0;
    float real = 0;
    PARSELITERAL(word, column, real);
    return column;
  }
  entry = FINDVARIABLE(job, word);
  return entry > 0 ? VAR(job, entry).word(VarWord::kColumn) : 0;
}

// Copies a value list into RWORK above RWUSED; its position, or 0 when it does not fit.
std::int64_t storeValues(Job& job, const std::vector<double>& values) {
  if (values.empty()) return job.work.RWUSED + 1;
  const std::int64_t at = TAKERWORK(job, static_cast<std::int64_t>(values.size()));
  if (at > 0) std::copy(values.begin(), values.end(), job.work.RPTR(at));
  return at;
}

void appendListEntry(Job& job, std::int32_t kind, std::int32_t levels, std::int32_t column, std::int64_t at,
                     std::int32_t count, const std::string& name) {
  VARREC rec;
  rec.word(VarWord::kKind) = kind;
  rec.word(VarWord::kLevels) = levels;
  rec.word(VarWord::kColumn) = column;
  rec.word(VarWord::kTable) = static_cast<std::int32_t>(at);
  rec.word(VarWord::kDate) = count;
  rec.NAME = name.substr(0, kNameWidth);
  APPENDVARIABLE(job, rec);
}

void subsetFault(Job& job, const std::string& reason) {
  const std::string start = job.line.JOBLINE.substr(0, 40);
  QUEUEMESSAGE(job, "Invalid !SUBSET SubsetFactor Factor classes " + start, kAbort);
  QUEUEMESSAGE(job, start, kAbort);
  if (!reason.empty()) QUEUEMESSAGE(job, reason, kAbort);
}

// The factor entry whose level count a subset raises: the named factor, or for a column
// number the first factor of that column.
std::int32_t subsetSource(Job& job, std::int32_t entry, std::int32_t column) {
  if (entry > 0) return entry;
  for (std::int32_t k = 1; k <= job.data.NVARS; ++k) {
    const auto& v = VAR(job, k);
    if (v.word(VarWord::kColumn) == column && v.word(VarWord::kKind) >= kGroup &&
        v.word(VarWord::kKind) <= kPedFactor)
      return k;
  }
  return 0;
}

}  // namespace

void VALUELISTLINE(Job& job, const std::string& name, int pos) {
  echo(job);
  std::int32_t entry = 0;
  const std::string factor = nextWord(job, pos, 64);
  std::int32_t column = factorColumn(job, factor, entry);
  std::vector<double> values;
  const std::int32_t n = READVALUELIST(job, pos, values, kMaxListValues);
  if (entry > 0 && factor == "Trait") {
    VARREC& trait = VAR(job, entry);
    if (trait.word(VarWord::kLevels) == 0) {
      trait.word(VarWord::kLevels) = n;
      RESULTSOUT(job) << " Note: In defining " << name << ", Trait assumed to have " << n << " levels (traits)\n";
    }
    column = 0;
  } else if (column == 0) {
    QUEUEMESSAGE(job, "Failed to parse: " + job.line.JOBLINE.substr(0, 60), kAbort);
  }
  const std::int64_t at = storeValues(job, values);
  appendListEntry(job, kValueList, 1, column, at, n, name);
}

void SUBSETLINE(Job& job) {
  echo(job);
  int pos = firstBlank(job.line);
  const std::string name = nextWord(job, pos, kNameWidth);
  if (name.empty()) return subsetFault(job, "");
  const std::string factor = nextWord(job, pos, 64);
  std::int32_t entry = 0;
  const std::int32_t column = factorColumn(job, factor, entry);
  if (column <= 0) return subsetFault(job, factor + " does not exist.");
  std::vector<double> values;
  READVALUELIST(job, pos, values, kMaxListValues);
  while (!values.empty() && values.back() == 0.0) values.pop_back();
  if (values.empty()) return subsetFault(job, "Missing list of class levels.");

  const auto n = static_cast<std::int32_t>(values.size());
  if (const std::int32_t source = subsetSource(job, entry, column); source > 0) {
    VARREC& f = VAR(job, source);
    if (n > f.word(VarWord::kLevels)) {
      f.word(VarWord::kLevels) = n;
      CHANNEL(job, job.LISTUNIT) << ' ' << trimRight(f.NAME) << ' ' << n << '\n';
    }
  }
  const std::int64_t at = storeValues(job, values);
  appendListEntry(job, kSubsetList, n, column, at, n, name);
}

}  // namespace korvane::datainput
