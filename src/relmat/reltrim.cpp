// GRM row selection (!TRIM G,H,file on a relationship-matrix line): a genomic matrix is often
// computed for more individuals than the data hold. READGRMTRIM makes the new factor G whose
// levels are the listed levels of the factor H, reads the matrix file row by row and keeps the
// rows and columns of those levels as a dense packed triangle, ready for inversion. Records
// reach G's levels through the level map of G's variable entry (the design's level-list case).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "datainput/convert.h"
#include "datainput/records.h"
#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/tokenizers.h"
#include "jobcontrol/workspace.h"
#include "relmat/recordfile.h"
#include "relmat/relfile.h"

namespace korvane::relmat {

using datainput::VARREC;
using datainput::VarWord;
using jobcontrol::CHANNEL;

namespace {

constexpr std::int64_t kRowsEchoed = 4;     // rows of the file echoed to the results
constexpr std::size_t kLevelNameWidth = 64;  // characters of a level name in the level file
constexpr std::int32_t kMinLevels = 3;

// A failure of the selection: its message goes to the results file with the command line.
struct TrimFailure {
  std::string why;
};

// Four values a line in the style of the matrix echo.
void echoValues(std::ostream& out, const double* v, std::int64_t count) {
  for (std::int64_t k = 0; k < count; k += 4) {
    std::string line;
    for (std::int64_t j = k; j < std::min(count, k + 4); ++j) line += jobcontrol::fmtF(v[j], 12, 5);
    out << line << '\n';
  }
}

// The three items after the word: G, H and the level file name.
std::vector<std::string> trimItems(Job& job) {
  std::string line = job.line.JOBLINE;
  const std::size_t at = line.find("!TRIM");
  const std::size_t blank = line.find(' ', at);
  if (blank == std::string::npos || line.find_first_not_of(' ', blank) == std::string::npos)
    throw TrimFailure{"Invalid syntax"};
  // The items end at the next qualifier.
  const std::size_t stop = line.find('!', blank);
  if (stop != std::string::npos) line.resize(stop);
  int pos = static_cast<int>(blank) + 1;
  std::vector<std::string> items(3);
  for (std::string& item : items) {
    jobcontrol::NEXTFIELD(job, line, pos, item, ',', 0, jobcontrol::kJobLineWidth);
    if (item.empty() || item == "*") throw TrimFailure{"Invalid syntax"};
  }
  return items;
}

// The level name of one line of the level file: leading blanks removed, an unquoted name
// ends at its first blank, a quoted one at the closing quote.
std::string levelName(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  line.remove_prefix(first);
  std::size_t end;
  if (line[0] == '"') {
    line.remove_prefix(1);
    end = line.find('"');
  } else {
    end = line.find_first_of(" \t\r");
  }
  return std::string(line.substr(0, std::min({end, line.size(), kLevelNameWidth})));
}

// The codes of H's levels listed in the level file, repeats of the code before dropped. The
// matrix rows are met in the order of the list, so the codes must ascend; a list longer than
// H's level count is refused by its length before its order is looked at.
std::vector<std::int32_t> keptCodes(Job& job, std::int32_t h, const std::string& levelFile) {
  std::ifstream in(levelFile);
  if (!in) throw TrimFailure{levelFile + " not found"};
  const VARREC& H = datainput::VAR(job, h);
  const std::int32_t K = H.word(VarWord::kLevels);
  const bool labels = H.word(VarWord::kKind) == datainput::kAlphaFactor;
  std::vector<std::int32_t> codes;
  std::string line;
  for (std::int64_t lineNo = 1; std::getline(in, line); ++lineNo) {
    const std::string name = levelName(line);
    if (name.empty()) continue;
    std::int32_t code = 0;
    if (labels) {
      float value = 0.0f;
      datainput::CONVERTITEM(job, h, name, value, code, -1, line);
    } else if (!datainput::READFREEINT(name, code) || code < 1) {
      throw TrimFailure{levelFile + " line " + std::to_string(lineNo) + ": " + name + " is not a level code"};
    }
    if (code < 1 || code > K) {
      CHANNEL(job, job.LISTUNIT) << " Class name " << name << " not present in factor " << H.NAME << '\n';
      throw TrimFailure{"Class name " + name + " not present in factor " + H.NAME};
    }
    if (!codes.empty() && code == codes.back()) continue;
    if (static_cast<std::int32_t>(codes.size()) == K) throw TrimFailure{"Too many classess selected"};
    if (!codes.empty() && code < codes.back())
      throw TrimFailure{levelFile + " line " + std::to_string(lineNo) + ": level " + name +
                        " is below the level before it; list the levels in ascending order"};
    codes.push_back(code);
  }
  return codes;
}

// Rows of the relationship file, one at a time: framed binary records of single reals for
// ".bgrm"/".sgrm" names, list-directed text otherwise.
class MatrixRows {
 public:
  explicit MatrixRows(const std::string& name)
      : binary_(name.find(".bgrm") != std::string::npos || name.find(".sgrm") != std::string::npos) {
    if (binary_) {
      try {
        records_.emplace(name);
      } catch (const RelReadFailure&) {
        throw TrimFailure{name + " not found"};
      }
    } else {
      text_.open(name);
      if (!text_) throw TrimFailure{name + " not found"};
    }
  }
  // Row k (k values) into `row`; false at an end of file or a faulty row.
  bool next(std::int64_t k, std::vector<double>& row) {
    row.resize(static_cast<std::size_t>(k));
    if (!binary_) {
      for (double& v : row)
        if (!(text_ >> v)) return false;
      return true;
    }
    try {
      if (!records_->next(buffer_, k) || static_cast<std::int64_t>(buffer_.size()) != k * 4) return false;
    } catch (const RelReadFailure&) {
      return false;
    }
    for (std::int64_t j = 0; j < k; ++j) {
      float v;
      std::memcpy(&v, buffer_.data() + j * 4, 4);
      row[static_cast<std::size_t>(j)] = v;
    }
    return true;
  }

 private:
  bool binary_;
  std::optional<RecordFile> records_;
  std::ifstream text_;
  std::vector<char> buffer_;
};

// Reads the file and appends, for the j-th kept code, row j of the kept triangle to `out`.
void keepRows(Job& job, const std::string& fileName, const std::vector<std::int32_t>& codes, double* out) {
  MatrixRows rows(fileName);
  std::ostream& ksr = CHANNEL(job, kKsr);
  std::vector<double> row;
  std::size_t j = 0;
  for (std::int64_t k = 1; j < codes.size(); ++k) {
    if (!rows.next(k, row)) throw TrimFailure{"Insufficient rows found"};
    if (k <= kRowsEchoed) echoValues(ksr, row.data(), k);
    if (k != codes[j]) continue;
    ++j;
    for (std::size_t c = 0; c < j; ++c) *out++ = row[static_cast<std::size_t>(codes[c] - 1)];
  }
}

// The new factor G: kind 23 with s levels, H's data column (the design looks records' levels
// up through it), the kept codes at `list` and their count.
void addTrimFactor(Job& job, const std::string& g, std::int32_t h, std::int64_t list, std::int32_t s) {
  VARREC rec;
  rec.word(VarWord::kKind) = datainput::kSubsetList;
  rec.word(VarWord::kLevels) = s;
  rec.word(VarWord::kColumn) = datainput::VAR(job, h).word(VarWord::kColumn);
  rec.word(VarWord::kTable) = static_cast<std::int32_t>(list);
  rec.word(VarWord::kDate) = s;
  rec.NAME = g.substr(0, datainput::kNameWidth);
  datainput::APPENDVARIABLE(job, rec);
}

std::int64_t selectRows(Job& job, const GLINE& g, std::int64_t& position) {
  const std::vector<std::string> items = trimItems(job);
  const std::string& newName = items[0];
  const std::string& oldName = items[1];
  const std::int32_t h = datainput::FINDVARIABLE(job, oldName);
  if (h < 1) throw TrimFailure{oldName + " not already defined"};
  if (datainput::FINDVARIABLE(job, newName) > 0) throw TrimFailure{newName + " already defined"};
  const std::int32_t K = datainput::VAR(job, h).word(VarWord::kLevels);
  if (K < kMinLevels) throw TrimFailure{newName + " levels not yet defined."};

  const std::vector<std::int32_t> codes = keptCodes(job, h, items[2]);
  const auto s = static_cast<std::int64_t>(codes.size());
  CHANNEL(job, kKsr) << '\n'
                     << newName << " has " << s << " classes from " << oldName << " with " << K << " classes.\n";
  const std::int64_t packed = s * (s + 1) / 2;
  jobcontrol::Workspace& w = job.work;
  if (!jobcontrol::RWORKFITS(w, K + 1 + packed)) throw TrimFailure{"Increase workspace!"};

  // The list of kept codes takes K reserved places; the triangle follows its log-determinant.
  const std::int64_t list = w.RWUSED + 1;
  std::fill(w.RPTR(list), w.RPTR(list) + K, 0.0);
  std::copy(codes.begin(), codes.end(), w.RPTR(list));
  keepRows(job, g.fileName, codes, w.RPTR(list + K + 1));
  w.RWUSED += K;
  addTrimFactor(job, newName, h, list, static_cast<std::int32_t>(s));

  const double* x = w.RPTR(list + K + 1);
  for (std::int64_t i = 1; i <= (s > 3 ? kRowsEchoed : 2); ++i)
    echoValues(CHANNEL(job, job.LISTUNIT), x + i * (i - 1) / 2, i);
  position = list + K + 1;
  return s;
}

}  // namespace

std::int64_t READGRMTRIM(Job& job, const GLINE& g, std::int64_t& position) {
  try {
    return selectRows(job, g, position);
  } catch (const TrimFailure& f) {
    CHANNEL(job, kKsr) << " Error: Ignore GRM !TRIM qualifier: " << f.why << '\n'
                       << jobcontrol::trimRight(job.line.JOBLINE) << '\n';
    jobcontrol::QUEUEMESSAGE(job, "GRM !TRIM: " + f.why, jobcontrol::kError);
    position = 0;
    return 0;
  }
}

}  // namespace korvane::relmat
