// TABULATE: the statement's parser, the accumulation of the cells (TABCELL) and the tables of
// the .ktb file with the cell-set files (WRITEKTB).
//
// A record's cell code is 1 + sum of v_j * prod(S_k, k > j) over the classifying variables, v_j
// its slot of variable j (0 missing, else the level or the covariate class) and S_j the slots
// of variable j; cells are numbered in order of first appearance and listed in code order.
// The five sums of every cell and response live in the free part of RWORK for the statement
// only (checked against the workspace first).
#include "report/tabulate.h"
#include "jobcontrol/output.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <limits>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "datainput/levels.h"
#include "datainput/records.h"
#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/tokenizers.h"
#include "jobcontrol/workspace.h"
#include "relmat/relmat.h"

namespace korvane::report {

using datainput::VARREC;
using datainput::VarWord;
using jobcontrol::fmtF;
using jobcontrol::fmtI;
using jobcontrol::QUEUEMESSAGE;
using jobcontrol::RESULTSOUT;
using jobcontrol::trimRight;

namespace {

constexpr std::size_t kMaxTabVariables = 9;  // responses, and classifying variables
constexpr std::int32_t kCovariateSlots = 6;  // missing and five classes
constexpr int kBlockWords = 5;               // count, sum, sum of squares, minimum, maximum
constexpr double kNoMinimum = 1e10;
constexpr std::int32_t kWideCodeLimit = 90000;  // integer codes up to this take 5 columns
constexpr std::size_t kPedigreeLabelWidth = 16;  // two 8-character words of an identifier

struct Classifier {
  std::int32_t var = 0;
  std::int32_t slots = 0;  // S_j
  bool covariate = false;
  float mean = 0.0f, sd = 0.0f;
};

struct TabStatement {
  std::vector<std::int32_t> responses;
  std::vector<Classifier> classifiers;
  bool listCells = false;
};

void failedToParse(Job& job) {
  RESULTSOUT(job) << "Note: Failed to parse: " << trimRight(job.line.JOBLINE) << '\n';
}

// Parses the statement's fields; false (with the Part's lines written) when nothing is to be
// tabulated.
bool parse(Job& job, TabStatement& st) {
  std::string line = job.line.JOBLINE;
  const auto blank = line.find(' ');
  if (blank == std::string::npos) return false;
  int pos = static_cast<int>(blank) + 1;
  bool afterTilde = false;
  std::string field;
  for (;;) {
    jobcontrol::NEXTFIELD(job, line, pos, field, ',', 0, jobcontrol::kJobLineWidth);
    if (field.empty() || field == ",") break;
    if (field == "~") {
      afterTilde = true;
      continue;
    }
    if (field[0] == '!') {
      std::string upper = field.substr(0, 5);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == "!LIST") st.listCells = true;
      else RESULTSOUT(job) << "Note: " << field << " ignored.\n";
      continue;
    }
    const std::int32_t v = datainput::FINDVARIABLE(job, field);
    if (v == 0) {
      QUEUEMESSAGE(job, "TABULATE variable is unknown: " + field, jobcontrol::kError);
      continue;
    }
    if (!afterTilde) {
      if (st.responses.size() == kMaxTabVariables) return failedToParse(job), false;
      st.responses.push_back(v);
      continue;
    }
    if (st.classifiers.size() == kMaxTabVariables) return failedToParse(job), false;
    const VARREC& rec = datainput::VAR(job, v);
    Classifier c;
    c.var = v;
    c.covariate = rec.word(VarWord::kLevels) <= 1;
    c.mean = rec.real(VarWord::kMean);
    c.sd = rec.real(VarWord::kStdDev);
    c.slots = c.covariate ? kCovariateSlots : rec.word(VarWord::kLevels) + 1;
    if (rec.word(VarWord::kKind) >= datainput::kBuiltin || (c.covariate && c.sd == 0.0f)) {
      RESULTSOUT(job) << " Error: " << field << " not permitted as a tabulation factor\n";
      return failedToParse(job), false;
    }
    st.classifiers.push_back(c);
  }
  if (!afterTilde || st.responses.empty() || st.classifiers.empty()) return failedToParse(job), false;
  return true;
}

float datum(const Job& job, std::int32_t record, std::int32_t column) {
  const std::size_t rows = static_cast<std::size_t>(job.data.DATAROWS);
  return job.data.DATAARRAY[static_cast<std::size_t>(record - 1) * rows + static_cast<std::size_t>(column - 1)];
}

std::int32_t slotOf(const Job& job, const Classifier& c, std::int32_t record) {
  const float x = datum(job, record, datainput::VAR(job, c.var).word(VarWord::kColumn));
  if (x == MISSINGVALUE) return 0;
  if (c.covariate) return COVARIATECLASS(x, c.mean, c.sd);
  const auto level = static_cast<std::int32_t>(x);
  return level >= 1 && level < c.slots ? level : 0;
}

// The identifier of the animal at birth-order position `level`: its first two 8-character words.
std::string pedigreeLabel(const Job& job, std::int32_t level) {
  const std::string id = relmat::PEDIDTEXT(job, level);
  return std::string(trimRight(std::string_view(id).substr(0, kPedigreeLabelWidth)));
}

// The label of an alphanumeric factor's level whose label number lies beyond the label store:
// a diagnostic line to the results file, and the store's last label in its place.
std::string labelBeyondStore(Job& job, const VARREC& rec, std::int32_t slot, std::int64_t number) {
  RESULTSOUT(job) << jobcontrol::FreeLine()
                         .add("E31_188")
                         .add(slot)
                         .add(number)
                         .add(job.data.LABELCAPACITY)
                         .add(rec.NAME)
                         .str()
                  << '\n';
  if (job.data.LABELCAPACITY < 1) return fmtI(slot, 0);
  return std::string(trimRight(datainput::STOREDLABEL(job, job.data.LABELCAPACITY)));
}

// The label of slot `slot` of a classifying variable.
std::string slotLabel(Job& job, const Classifier& c, std::int32_t slot) {
  if (slot == 0) return "NA";
  const VARREC& rec = datainput::VAR(job, c.var);
  const std::int32_t kind = rec.word(VarWord::kKind), table = rec.word(VarWord::kTable);
  if (!c.covariate && kind == datainput::kPedFactor && slot <= job.ped.tree.COUNT)
    return pedigreeLabel(job, slot);
  const bool labelled = !c.covariate && table > 0 && table <= job.data.CLMAPUSED &&
                        kind >= datainput::kIntFactor && kind <= datainput::kPedFactor;
  if (!labelled) return fmtI(slot, c.slots >= 100 ? 5 : 3);
  if (kind == datainput::kAlphaFactor) {
    const std::int64_t number =
        std::int64_t(job.data.CLMAP[table - 1].word(datainput::ClmapWord::kFirst)) + slot - 1;
    if (number > job.data.LABELCAPACITY) return labelBeyondStore(job, rec, slot, number);
  }
  std::string label = datainput::LEVELLABEL(job, table, slot);
  if (kind == datainput::kIntFactor) {
    const long code = std::strtol(label.c_str(), nullptr, 10);
    return code <= kWideCodeLimit ? fmtI(code, 5) : fmtI(code, 0);
  }
  return std::string(trimRight(label));
}

// The per-cell sums: kBlockWords words per response, the responses of one cell together.
struct CellStore {
  double* words = nullptr;
  std::size_t nresp = 0;
  double* block(std::int32_t cell, std::size_t resp) {
    return words + (static_cast<std::size_t>(cell - 1) * nresp + resp) * kBlockWords;
  }
};

// TABCELL: adds record `record` to cell `cell`, setting the blocks of a new cell first.
void TABCELL(const Job& job, const TabStatement& st, CellStore& cells, std::int32_t cell, bool fresh,
             std::int32_t record) {
  for (std::size_t r = 0; r < st.responses.size(); ++r) {
    double* b = cells.block(cell, r);
    if (fresh) {
      b[0] = b[1] = b[2] = 0.0;
      b[3] = kNoMinimum;
      b[4] = -kNoMinimum;
    }
    const float x = datum(job, record, datainput::VAR(job, st.responses[r]).word(VarWord::kColumn));
    if (x == MISSINGVALUE) continue;
    b[0] += 1.0;
    b[1] += x;
    b[2] += static_cast<double>(x * x);  // the square in single precision
    b[3] = std::min(b[3], static_cast<double>(x));
    b[4] = std::max(b[4], static_cast<double>(x));
  }
}

// Opens the .ktb file for the first table of a cycle: from its start in the first cycle,
// appended to in later ones; later statements of the cycle append to the open file.
void openTabulationFile(Job& job) {
  if (jobcontrol::CHANNELOPEN(job, kKtb) && job.reportwords.KTBCYCLE == job.run.CYCLENUMBER) return;
  jobcontrol::CLOSECHANNEL(job, kKtb);
  const std::string path = job.files.OUTSTEM + ".ktb";
  if (!jobcontrol::OPENCHANNEL(job, kKtb, path, job.run.CYCLENUMBER > 1))
    QUEUEMESSAGE(job, "Could not open the tabulation file " + path, jobcontrol::kWarning);
  job.reportwords.KTBCYCLE = job.run.CYCLENUMBER;
}

// The cell-set files of !LIST: one per level of the first classifying variable.
class CellSets {
 public:
  explicit CellSets(Job& job) : job_(job) {}
  ~CellSets() { jobcontrol::CLOSECHANNEL(job_, kCellSet); }
  void add(const std::string& labels) {
    const auto tab = labels.find('\t');
    const std::string first = labels.substr(0, tab);
    if (!open_ || first != current_) {
      jobcontrol::CLOSECHANNEL(job_, kCellSet);
      const std::string name = "Set_" + std::to_string(++sets_) + "_" + jobcontrol::FILENAMEPART(std::string(first)) + ".txt";
      open_ = jobcontrol::OPENCHANNEL(job_, kCellSet, name, false);
      if (!open_) QUEUEMESSAGE(job_, "Could not open the cell-set file " + name, jobcontrol::kWarning);
      current_ = first;
    }
    if (open_) {
      const std::string rest = tab == std::string::npos ? std::string() : labels.substr(tab + 1);
      jobcontrol::CHANNEL(job_, kCellSet) << trimRight(rest) << '\n';
    }
  }

 private:
  Job& job_;
  std::string current_;
  std::int32_t sets_ = 0;
  bool open_ = false;
};

// WRITEKTB: the table of every response, cells in code order, and the cell-set files.
void WRITEKTB(Job& job, const TabStatement& st, CellStore& cells,
              const std::vector<std::pair<std::int64_t, std::int32_t>>& codeOrder) {
  openTabulationFile(job);
  std::ostream& out = jobcontrol::CHANNEL(job, kKtb);
  const std::size_t nclass = st.classifiers.size();
  std::vector<std::int64_t> stride(nclass, 1);
  for (std::size_t j = nclass - 1; j-- > 0;) stride[j] = stride[j + 1] * st.classifiers[j + 1].slots;
  bool listCells = st.listCells && nclass >= 2;
  for (std::size_t r = 0; r < st.responses.size(); ++r) {
    out << jobcontrol::fmtX(10) << jobcontrol::padText(datainput::VAR(job, st.responses[r]).NAME, 40) << '\n';
    out << "   Count        Mean    StndDevn     Minimum     Maximum   ";
    for (std::size_t j = 0; j < nclass; ++j)
      out << (j > 0 ? "\t" : "") << trimRight(datainput::VAR(job, st.classifiers[j].var).NAME);
    out << '\n';
    std::unique_ptr<CellSets> sets = listCells ? std::make_unique<CellSets>(job) : nullptr;
    for (const auto& [code, cell] : codeOrder) {
      const double* b = cells.block(cell, r);
      const double n = b[0];
      if (n <= 0.0) continue;
      const double mean = b[1] / n;
      const double sd = n == 1.0 ? 0.0 : std::sqrt(std::max(0.0, (b[2] - b[1] * mean) / (n - 1.0)));
      std::string labels;
      for (std::size_t j = 0; j < nclass; ++j) {
        const auto slot = static_cast<std::int32_t>(((code - 1) / stride[j]) % st.classifiers[j].slots);
        if (j > 0) labels += '\t';
        labels += slotLabel(job, st.classifiers[j], slot);
      }
      out << fmtI(static_cast<std::int64_t>(n), 8) << fmtF(mean, 12, 4) << fmtF(sd, 12, 4) << fmtF(b[3], 12, 4)
          << fmtF(b[4], 12, 4) << "  " << labels << '\n';
      if (sets) sets->add(labels);
    }
    listCells = false;  // the cell sets come from the first response only
  }
  out.flush();
}

// The number of possible codes, or 0 when it does not fit a 64-bit code.
std::int64_t codeCount(const TabStatement& st) {
  std::int64_t product = 1;
  for (const Classifier& c : st.classifiers) {
    if (product > std::numeric_limits<std::int64_t>::max() / c.slots) return 0;
    product *= c.slots;
  }
  return product;
}

}  // namespace

std::int32_t COVARIATECLASS(float x, float mean, float sd) {
  const float scaled = (x - mean) * 2.0f / sd;
  const float u = std::trunc(scaled);
  if (u <= -3.0f) return 1;
  if (u <= -1.0f) return 2;
  if (u == 0.0f) return 3;
  if (u <= 2.0f) return 4;
  return 5;
}

void TABULATESTMT(Job& job) {
  TabStatement st;
  if (!parse(job, st)) return;
  const std::int32_t records = job.data.NRECORDS;
  if (records <= 0) return;
  const std::int64_t codes = codeCount(st);
  if (codes == 0) return failedToParse(job);
  const std::int64_t nresp = static_cast<std::int64_t>(st.responses.size());
  const std::int64_t capacity =
      std::min(codes + static_cast<std::int64_t>(st.classifiers.size()) + nresp, std::int64_t(records) * nresp + 10);
  const std::int64_t words = capacity * nresp * kBlockWords;
  if (!jobcontrol::RWORKFITS(job.work, words)) {
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, jobcontrol::kAbort);
    return;
  }
  CellStore cells{job.work.RPTR(job.work.RWUSED + 1), static_cast<std::size_t>(nresp)};
  std::vector<std::int64_t> stride(st.classifiers.size(), 1);
  for (std::size_t j = st.classifiers.size() - 1; j-- > 0;)
    stride[j] = stride[j + 1] * st.classifiers[j + 1].slots;
  std::unordered_map<std::int64_t, std::int32_t> cellOf;
  std::vector<std::pair<std::int64_t, std::int32_t>> codeOrder;
  for (std::int32_t rec = 1; rec <= records; ++rec) {
    std::int64_t code = 1;
    for (std::size_t j = 0; j < st.classifiers.size(); ++j) code += slotOf(job, st.classifiers[j], rec) * stride[j];
    const auto [it, fresh] = cellOf.try_emplace(code, static_cast<std::int32_t>(cellOf.size()) + 1);
    if (fresh) codeOrder.emplace_back(code, it->second);
    TABCELL(job, st, cells, it->second, fresh, rec);
  }
  std::sort(codeOrder.begin(), codeOrder.end());
  WRITEKTB(job, st, cells, codeOrder);
}

}  // namespace korvane::report
