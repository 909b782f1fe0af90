// The model's view of the variable table, the data and the command line, gathered in one
// place so that the model routines read them through one set of calls.
#include "model/deps.h"

#include "datainput/convert.h"
#include "datainput/vartable.h"
#include "jobcontrol/job.h"
#include "jobcontrol/preprocessor.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/scanners.h"

namespace korvane::model {

using datainput::VarWord;

std::int32_t NVARS(const Job& job) { return job.data.NVARS; }
// The result is a reference into the entry, so callers assign through it. Take it afresh after
// APPENDVAR, which may grow the table.
std::int32_t& VWORD(Job& job, std::int32_t v, int k) { return datainput::VAR(job, v).word(k); }
float VREAL(const Job& job, std::int32_t v, int k) { return datainput::VAR(job, v).real(k); }
void SETVREAL(Job& job, std::int32_t v, int k, float value) { datainput::VAR(job, v).real(k) = value; }
std::string VNAME(const Job& job, std::int32_t v) {
  v = v < 0 ? -v : v;
  const auto& table = job.data.VARTABLE;
  // The bound is the size of the table, not NVARS, so a slot taken back by REMOVELASTVAR passes
  // this test and yields its cleared name.
  if (v < 1 || v > static_cast<std::int32_t>(table.size())) return std::string();
  const std::string& name = table[v - 1].NAME;
  // For a name of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the result
  // is empty.
  return name.substr(0, name.find_last_not_of(' ') + 1);
}
bool VNAMEBEGINS(const Job& job, std::int32_t v, std::string_view prefix) {
  // Unlike VNAME, a signed entry is not accepted: zero or a negative v gives false before the
  // table is touched. A name shorter than the prefix cannot match.
  return v >= 1 && std::string_view(datainput::VAR(job, v).NAME).substr(0, prefix.size()) == prefix;
}

std::int32_t APPENDVAR(Job& job, std::int32_t kind, std::int32_t levels, std::int32_t w3,
                       std::int32_t w4, float w9, std::string_view name) {
  datainput::VARREC rec;
  rec.word(VarWord::kKind) = kind;
  rec.word(VarWord::kLevels) = levels;
  rec.word(VarWord::kColumn) = w3;
  rec.word(VarWord::kTable) = w4;
  rec.real(VarWord::kMean) = w9;
  // Longer names are cut to kNameWidth characters, so a later comparison with the full text would
  // fail.
  rec.NAME = std::string(name.substr(0, datainput::kNameWidth));
  return datainput::APPENDVARIABLE(job, rec);
}

void REMOVELASTVAR(Job& job) {
  // With NVARS = 5 the count drops to 4 first and index 4, the fifth entry, is then blanked. The
  // table keeps its size, and an empty table is left alone.
  if (job.data.NVARS >= 1) job.data.VARTABLE[--job.data.NVARS] = datainput::VARREC{};
}

std::int32_t& MVVARIABLE(Job& job) { return job.data.MVVARIABLE; }
std::int32_t FINDVAR(Job& job, std::string_view name) { return datainput::FINDVARIABLE(job, name); }

std::int32_t NFIELDS(const Job& job) { return job.data.NFIELDS; }
std::int32_t NRECORDS(const Job& job) { return job.data.NRECORDS; }
std::int32_t& NDATAROWS(Job& job) { return job.data.NDATAROWS; }
float DATAVALUE(const Job& job, std::int32_t column, std::int32_t record) {
  // Values lie record by record, DATAROWS apart when that is set and NFIELDS apart otherwise. With
  // a stride of 5, column 2 of record 3 is at index 2 * 5 + 1 = 11. The 64-bit stride keeps the
  // product from overflowing.
  const std::int64_t rows = job.data.DATAROWS > 0 ? job.data.DATAROWS : job.data.NFIELDS;
  return job.data.DATAARRAY[static_cast<std::size_t>((record - 1) * rows + (column - 1))];
}

std::int32_t LABELCODE(Job& job, std::int32_t v, std::string_view label) {
  float value = 0.0f;
  std::int32_t level = 0;
  // Only the level is wanted; the converted value is discarded.
  datainput::CONVERTITEM(job, v, label, value, level, -1, label);
  return level;
}

std::string& JOBLINE(Job& job) { return job.line.JOBLINE; }
std::int32_t& JOBLINELEN(Job& job) { return job.line.JOBLINELEN; }
void NEXTLINE(Job& job) { jobcontrol::NEXTJOBLINE(job, kCommandFile); }

std::int32_t NEXTNUMBERAT(Job& job, std::int32_t& pos, float& value, std::int32_t dflt,
                          std::int32_t blankFlag) {
  int p = pos;
  const std::int32_t result = jobcontrol::NEXTNUMBER(job, p, value, dflt, blankFlag);
  // The position is written back whatever the result code.
  pos = p;
  return result;
}

std::int32_t QUALIFIER(Job& job, std::string_view code) { return jobcontrol::GETQUALIFIER(job, code); }

std::int32_t ASSIGNNEW(Job& job, std::string_view name, std::string_view text) {
  // Names are not checked for duplicates: storing a name again adds another string with a new
  // number, while FINDASSIGN keeps returning the first.
  job.model.INITSTRINGS.emplace_back(std::string(name), std::string(text));
  jobcontrol::ASSIGNSTRING(job, name, text);
  return static_cast<std::int32_t>(job.model.INITSTRINGS.size());
}

std::int32_t FINDASSIGN(const Job& job, std::string_view name) {
  const auto& s = job.model.INITSTRINGS;
  for (std::size_t k = 0; k < s.size(); ++k)
    if (s[k].first == name) return static_cast<std::int32_t>(k) + 1;
  return 0;
}

std::int32_t ASSIGNCOUNT(const Job& job) { return static_cast<std::int32_t>(job.model.INITSTRINGS.size()); }

std::int32_t NRELMATS(const Job& job) { return job.relmat.NRELMAT; }

std::int32_t RELMATORDER(const Job& job, std::int32_t entry) {
  // Entries outside 1..NRELMAT give order 0 and never reach the table lookup.
  if (entry < 1 || entry > job.relmat.NRELMAT) return 0;
  return static_cast<std::int32_t>(relmat::field(job.relmat.entry(entry), relmat::kOrder));
}

}  // namespace korvane::model
