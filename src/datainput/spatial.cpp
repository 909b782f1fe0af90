// Spatial record layout: the design rows of a field-trial residual put in section, row and
// column order, with grid cells inserted where the field has no record.
#include "datainput/spatial.h"

#include <algorithm>
#include <functional>
#include <string>

#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/sorts.h"
#include "jobcontrol/workspace.h"

namespace korvane::datainput {

using jobcontrol::CHANNEL;
using jobcontrol::fmtI;
using jobcontrol::kAbort;
using jobcontrol::kWarning;
using jobcontrol::QUEUEMESSAGE;
using model::ResponseWord;
using model::TermWord;

namespace {

constexpr std::string_view kFailedSort = "Failed to sort data records satisfactorily";
constexpr std::string_view kIncludeMv = "Include \"mv\" in the model";

// Row, column and section codes are whole numbers of this size at most; larger values are
// held at it, so that the grid they span is refused below rather than overflowing.
constexpr double kLargestCode = 2e9;

// IWORK words a grid cell needs at least: every cell becomes a design row, and the design's
// row tables start at a twentieth of the workspace.
constexpr std::int64_t kWorkWordsPerCell = 20;

std::string name40(const Job& job, std::int32_t v) {
  std::string n = v >= 1 ? VAR(job, v).NAME : std::string();
  n.resize(40, ' ');
  return n;
}

float dataValue(const Job& job, std::int32_t column, std::int32_t record) {
  const std::int64_t rows = job.data.DATAROWS > 0 ? job.data.DATAROWS : job.data.NFIELDS;
  return job.data.DATAARRAY[static_cast<std::size_t>((record - 1) * rows + (column - 1))];
}

// The layout of one cycle: data columns of the section, row and column factors and the
// kept records with their codes.
struct Layout {
  explicit Layout(Job& j) : job(j) {}

  Job& job;
  std::int32_t s = 0, r = 0, c = 0;  // data columns, 0 when absent
  bool mv = false;
  std::vector<std::int32_t> order;   // record numbers (or empty-cell codes) in design order
  std::int32_t kept = 0;
  std::int32_t nsections = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> sectionPairs;

  std::int32_t code(std::int32_t column, std::int32_t rec) const {
    if (column == 0) return 0;
    return static_cast<std::int32_t>(std::clamp(static_cast<double>(dataValue(job, column, rec)), -kLargestCode, kLargestCode));
  }

  // A grid of rows x columns cells must fit the workspace; otherwise an Abort names it.
  bool gridFits(std::int64_t rows, std::int64_t columns) {
    if (rows * columns <= job.work.WORKSIZE / kWorkWordsPerCell) return true;
    QUEUEMESSAGE(job, "Spatial grid of " + std::to_string(rows) + " rows by " + std::to_string(columns) +
                          " columns is larger than the workspace", kAbort);
    QUEUEMESSAGE(job, "check the row and column values of the data", kAbort);
    return false;
  }
  std::int32_t sectionOf(std::int32_t rec) const { return code(s, rec); }
  std::int32_t rowOf(std::int32_t rec) const { return code(r, rec); }
  std::int32_t colOf(std::int32_t rec) const { return code(c, rec); }

  void failSort(bool addMvHint) {
    if (addMvHint) QUEUEMESSAGE(job, " Add  mv  to the model to estimate missing cells", kAbort);
    QUEUEMESSAGE(job, kFailedSort, kAbort);
    if (!mv) QUEUEMESSAGE(job, kIncludeMv, kAbort);
  }

  void sectionLine(std::int32_t number, std::int32_t code, std::pair<std::int32_t, std::int32_t> pair) {
    const std::vector<model::TERMREC>& R = job.model.RESIDTERMS;
    std::string name;
    if (number >= 1 && number <= static_cast<std::int32_t>(R.size()))
      name = VAR(job, std::abs(R[number - 1].word(TermWord::kVariable))).NAME;
    CHANNEL(job, kKsr) << " Section " << fmtI(number, 3) << " [" << fmtI(code, 7) << "] " << pair.first
                       << " x " << pair.second << "  " << name << '\n';
  }
};

// Steps 5 and 6: the kept records sorted by section, row and column (file order within a cell).
void sortRecords(Layout& L, double rowScale, double colScale) {
  Job& job = L.job;
  const model::MODELSTATE& m = job.model;
  const std::int32_t n = job.data.NRECORDS;
  const std::int32_t fil = jobcontrol::GETQUALIFIER(job, "FIL");
  const std::int32_t sel = jobcontrol::GETQUALIFIER(job, "SEL");
  const std::int32_t exc = jobcontrol::GETQUALIFIER(job, "EXC");
  std::vector<double> keys;
  std::vector<std::int32_t> records;
  std::int32_t droppedWithData = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    if (fil > 0) {
      const float x = dataValue(job, fil, i);
      const auto v = static_cast<std::int32_t>(x);
      if (x == MISSINGVALUE || (sel > 0 && v != sel) || (exc > 0 && v == exc) || v == 0) continue;
    }
    bool missing = false;
    for (const auto& [column, var, text] :
         {std::tuple{L.s, m.SECTIONVAR, "Dropping record with missing "}, std::tuple{L.r, m.ROWVAR, "Dropping record with missing "},
          std::tuple{L.c, m.COLVAR, "Dropped records with missing "}}) {
      if (column != 0 && dataValue(job, column, i) == MISSINGVALUE) {
        QUEUEMESSAGE(job, std::string(text) + name40(job, var), kWarning);
        missing = true;
        break;
      }
    }
    if (missing) {
      for (const model::RESPONSEREC& resp : m.RESPONSES) {
        if (dataValue(job, VAR(job, resp.word(ResponseWord::kVariable)).word(VarWord::kColumn), i) !=
            MISSINGVALUE) {
          ++droppedWithData;
          break;
        }
      }
      continue;
    }
    // Keys in double precision keep the record-order fraction exact for large fields.
    keys.push_back(static_cast<double>(i) / n + (L.sectionOf(i) * rowScale + L.rowOf(i)) * colScale + L.colOf(i));
    records.push_back(i);
  }
  if (droppedWithData > 0) {
    CHANNEL(job, kKsr) << " Note: " << droppedWithData << " of the "
                       << n - static_cast<std::int32_t>(records.size())
                       << " records dropped because mapping information\n"
                       << "           was missing contained data which has been ignored.\n";
  }
  L.kept = static_cast<std::int32_t>(records.size());
  std::vector<std::int32_t> rank(records.size());
  if (!records.empty()) jobcontrol::INDEXSORTDBL(L.kept, keys.data(), rank.data());
  L.order.resize(records.size());
  for (std::size_t k = 0; k < rank.size(); ++k) L.order[k] = records[rank[k] - 1];
}

// Two records for one cell would shift every later cell of the grid: stop with the cell named.
bool duplicateCell(Layout& L) {
  for (std::size_t k = 1; k < L.order.size(); ++k) {
    const std::int32_t a = L.order[k - 1], b = L.order[k];
    if (L.sectionOf(a) == L.sectionOf(b) && L.rowOf(a) == L.rowOf(b) && L.colOf(a) == L.colOf(b)) {
      std::string cell = "row " + std::to_string(L.rowOf(b)) + " column " + std::to_string(L.colOf(b));
      if (L.s != 0) cell = "section " + std::to_string(L.sectionOf(b)) + " " + cell;
      QUEUEMESSAGE(L.job, "Records " + std::to_string(a) + " and " + std::to_string(b) + " share the plot at " + cell, kAbort);
      return true;
    }
  }
  return false;
}

// Step 8: sections only; each residual term takes its section's record count.
void sectionsOnly(Layout& L) {
  Job& job = L.job;
  model::MODELSTATE& m = job.model;
  for (std::size_t a = 0; a < L.order.size();) {
    std::size_t b = a;
    while (b < L.order.size() && L.sectionOf(L.order[b]) == L.sectionOf(L.order[a])) ++b;
    const auto n = static_cast<std::int32_t>(b - a);
    const std::int32_t t = ++L.nsections;
    const bool grid = static_cast<std::int64_t>(m.ROWVAR) * m.COLVAR > 0;
    L.sectionPairs.emplace_back(grid ? n : 1, grid ? VAR(job, m.COLVAR).word(VarWord::kLevels) : n);
    if (t <= static_cast<std::int32_t>(m.RESIDTERMS.size())) {
      model::TERMREC& term = m.RESIDTERMS[t - 1];
      term.word(TermWord::kSize) = n;
      const std::int32_t v = std::abs(term.word(TermWord::kVariable));
      VAR(job, v).word(VarWord::kLevels) = n;
      const std::int32_t right = VAR(job, v).word(VarWord::kTable);
      if (VAR(job, v).word(VarWord::kKind) == kInteraction && right >= 1 &&
          VAR(job, right).word(VarWord::kKind) == kVarianceFunction)
        VAR(job, right).word(VarWord::kLevels) = n;
    }
    a = b;
  }
}

// One section ordered by a row factor alone, as a residual f(X).g(units) is: the records
// fall in runs of equal X codes, and when every level of X holds one run of the same length
// the section is (levels, records per level), so the direct product has the records'
// order. Unequal runs leave the pair (0, 0) and the structure set-up refuses the product.
void rowRunsOnly(Layout& L) {
  L.nsections = 1;
  std::vector<std::int64_t> runs;
  for (std::size_t a = 0; a < L.order.size();) {
    std::size_t b = a;
    while (b < L.order.size() && L.rowOf(L.order[b]) == L.rowOf(L.order[a])) ++b;
    runs.push_back(static_cast<std::int64_t>(b - a));
    a = b;
  }
  const model::MODELSTATE& m = L.job.model;
  const std::int64_t levels = VAR(L.job, m.ROWVAR).word(VarWord::kLevels);
  const bool equal = !runs.empty() && std::adjacent_find(runs.begin(), runs.end(), std::not_equal_to<>()) == runs.end();
  if (equal && static_cast<std::int64_t>(runs.size()) == levels)
    L.sectionPairs.emplace_back(static_cast<std::int32_t>(levels), static_cast<std::int32_t>(runs.front()));
}

// Step 9: one grid over the whole field.
void singleGrid(Layout& L) {
  Job& job = L.job;
  const std::vector<std::int32_t>& o = L.order;
  if (o.empty()) return;
  std::int32_t low = L.colOf(o.front()), high = low;
  for (std::int32_t rec : o) {
    low = std::min(low, L.colOf(rec));
    high = std::max(high, L.colOf(rec));
  }
  // Rows whose plot count does not match the first row's show an irregular field.
  std::int64_t expected = 0;
  for (std::size_t a = 0; a < o.size();) {
    std::size_t b = a;
    while (b < o.size() && L.rowOf(o[b]) == L.rowOf(o[a])) ++b;
    const auto n = static_cast<std::int32_t>(b - a);
    const bool last = b == o.size();
    if (a == 0) {
      expected = n;
    } else if (n % expected != 0) {
      const std::string note = " Note: Field layout: Found " + std::to_string(n) + " plots in row " +
                               std::to_string(L.rowOf(o[a])) + ", expected " + std::to_string(expected);
      if (last)
        CHANNEL(job, kKsr) << note << '\n';
      else if (job.TRACEFLAG & 1) CHANNEL(job, job.LISTUNIT) << note << '\n';
      if (!L.mv) {
        L.failSort(false);
        return;
      }
      expected = std::int64_t{high} - low + 1;
    }
    a = b;
  }
  const std::int32_t firstRow = L.rowOf(o.front()), lastRow = L.rowOf(o.back());
  const std::int64_t rows = std::int64_t{lastRow} - firstRow + 1, columns = std::int64_t{high} - low + 1;
  if (!L.gridFits(rows, columns)) return;
  const std::int64_t cells = rows * columns;
  if (L.kept != cells) {
    if (!L.mv) {
      L.failSort(true);
      return;
    }
    L.order = GRIDFILL(firstRow, lastRow, low, high, o, [&](std::int32_t r) { return L.rowOf(r); },
                       [&](std::int32_t r) { return L.colOf(r); });
  }
  L.nsections = 1;
  L.sectionPairs.emplace_back(rows, columns);
  L.sectionLine(1, 1, L.sectionPairs.back());
}

// Step 10: a grid per section, each filled in its own block of the order.
void sectionsWithGrids(Layout& L) {
  std::vector<std::int32_t> filled;
  std::vector<std::int32_t> codes;
  const std::vector<std::int32_t>& o = L.order;
  for (std::size_t a = 0; a < o.size();) {
    std::size_t b = a;
    const std::int32_t code = L.sectionOf(o[a]);
    std::int32_t rlo = L.rowOf(o[a]), rhi = rlo, clo = L.colOf(o[a]), chi = clo;
    for (; b < o.size() && L.sectionOf(o[b]) == code; ++b) {
      rlo = std::min(rlo, L.rowOf(o[b]));
      rhi = std::max(rhi, L.rowOf(o[b]));
      clo = std::min(clo, L.colOf(o[b]));
      chi = std::max(chi, L.colOf(o[b]));
    }
    const std::vector<std::int32_t> section(o.begin() + static_cast<std::ptrdiff_t>(a), o.begin() + static_cast<std::ptrdiff_t>(b));
    const std::int64_t rows = std::int64_t{rhi} - rlo + 1, columns = std::int64_t{chi} - clo + 1;
    if (!L.gridFits(rows, columns)) return;
    if (static_cast<std::int64_t>(section.size()) < rows * columns) {
      const std::vector<std::int32_t> grid = GRIDFILL(rlo, rhi, clo, chi, section, [&](std::int32_t r) { return L.rowOf(r); },
                                                      [&](std::int32_t r) { return L.colOf(r); });
      filled.insert(filled.end(), grid.begin(), grid.end());
    } else {
      filled.insert(filled.end(), section.begin(), section.end());
    }
    ++L.nsections;
    L.sectionPairs.emplace_back(rows, columns);
    codes.push_back(code);
    a = b;
  }
  L.order = std::move(filled);
  const std::int32_t n = L.nsections;
  for (std::int32_t k = 1; k <= n; ++k) {
    if (k <= 4 || k == n) L.sectionLine(k, codes[k - 1], L.sectionPairs[k - 1]);
    if (k == 5 && n > 5) CHANNEL(L.job, kKsr) << " ...\n";
  }
  const auto rows = static_cast<std::int32_t>(L.order.size());
  if (rows > L.kept) {
    CHANNEL(L.job, kKsr) << fmtI(rows - L.kept, 10) << " cells inserted to complete the spatial grid.\n";
    if (!L.mv) L.failSort(true);
  }
}

// Stores the order and the section table in IWORK and sets the layout words.
void storeLayout(Layout& L) {
  Job& job = L.job;
  model::MODELSTATE& m = job.model;
  const auto nres = static_cast<std::int64_t>(m.RESIDTERMS.size());
  const auto rows = static_cast<std::int64_t>(L.order.size());
  const std::int64_t extra = std::max<std::int64_t>(rows, job.data.NRECORDS);
  const std::int64_t first = jobcontrol::TAKEIWORK(job, 2 * nres + 1 + extra + 1);
  if (first == 0) return;
  const std::int64_t tablePos = first, orderPos = first + 2 * nres + 1;
  for (std::int64_t k = 0; k < nres; ++k) {
    const auto pair = k < static_cast<std::int64_t>(L.sectionPairs.size()) ? L.sectionPairs[k] : std::pair{0, 0};
    job.work.I(tablePos + 2 * k) = pair.first;
    job.work.I(tablePos + 2 * k + 1) = pair.second;
  }
  std::copy(L.order.begin(), L.order.end(), job.work.IPTR(orderPos));
  m.spatial.SPATIALORDER = {orderPos, tablePos};
  m.spatial.NCELLSADDED = static_cast<std::int32_t>(std::max<std::int64_t>(0, rows - L.kept));
  job.data.NDATAROWS = static_cast<std::int32_t>(rows);
}

}  // namespace

std::vector<std::int32_t> GRIDFILL(std::int32_t rowLow, std::int32_t rowHigh, std::int32_t colLow,
                                   std::int32_t colHigh, const std::vector<std::int32_t>& records,
                                   const std::function<std::int32_t(std::int32_t)>& rowOf,
                                   const std::function<std::int32_t(std::int32_t)>& colOf) {
  std::vector<std::int32_t> cells;
  std::size_t next = 0;
  for (std::int32_t row = rowLow; row <= rowHigh; ++row) {
    for (std::int32_t col = colLow; col <= colHigh; ++col) {
      if (next < records.size() && rowOf(records[next]) == row && colOf(records[next]) == col) {
        cells.push_back(records[next++]);
      } else {
        cells.push_back(-(10000 * row + col));
      }
    }
  }
  // Records that fit no cell follow the grid.
  cells.insert(cells.end(), records.begin() + static_cast<std::ptrdiff_t>(next), records.end());
  return cells;
}

void GRIDRECORDS(Job& job) {
  model::MODELSTATE& m = job.model;
  if (m.SECTIONVAR + m.ROWVAR + m.COLVAR < 1) return;
  Layout L(job);
  auto column = [&](std::int32_t v) { return v >= 1 ? VAR(job, v).word(VarWord::kColumn) : 0; };
  L.s = column(m.SECTIONVAR);
  L.r = column(m.ROWVAR);
  L.c = column(m.COLVAR);
  L.mv = job.data.MVVARIABLE > 0;
  if (m.ROWVAR >= 1 && VAR(job, m.ROWVAR).NAME == "units" && L.s == 0) return;
  for (std::int32_t v : {m.ROWVAR, m.COLVAR}) {
    if (v >= 1 && (VAR(job, v).word(VarWord::kKind) == kIntFactor ||
                   VAR(job, v).word(VarWord::kKind) == kAlphaFactor)) {
      CHANNEL(job, kKsr)
          << "\n Note: " << VAR(job, v).NAME << " is defined as a labelled factor (probably with !I or !A).\n"
          << "       It may not sort the data correctly as labels are not sorted. Define it as\n"
          << "       a  *  factor to use the variable values directly as plot position coordinates.\n";
    }
  }
  const auto nres = static_cast<std::int32_t>(std::max<std::size_t>(m.RESIDTERMS.size(), 1));
  const std::int32_t nrec = job.data.NRECORDS;
  double rowScale = m.ROWVAR >= 1 ? VAR(job, m.ROWVAR).word(VarWord::kLevels) : 1;
  if (rowScale == 1) rowScale = (10 * nrec) / nres;
  double colScale = m.COLVAR >= 1 ? VAR(job, m.COLVAR).word(VarWord::kLevels) : 1;
  if (colScale == 1) colScale = (10 * nrec) / nres;
  if (m.COLVAR >= 1 && VAR(job, m.COLVAR).NAME == "units" && nres > 5) colScale = (5 * nrec) / nres;
  if (L.r + L.s + L.c == 0 || (L.r == 0 && L.c != 0)) return;

  sortRecords(L, rowScale, colScale);
  const bool grid = L.r != 0 && L.c != 0;
  if (grid && duplicateCell(L)) return;
  if (L.s != 0 && !grid) sectionsOnly(L);
  else if (L.s == 0 && grid) singleGrid(L);
  else if (grid) sectionsWithGrids(L);
  else rowRunsOnly(L);
  if (job.JOBSTATUS > 0) return;
  storeLayout(L);
  if (job.JOBSTATUS > 0) return;
  const std::int32_t rows = job.data.NDATAROWS;
  if (rows > L.kept)
    CHANNEL(job, kKsr) << fmtI(rows - L.kept, 12)
                       << " rows added to design matrix to fill in the spatial grid.\n";
  if (L.nsections != static_cast<std::int32_t>(m.RESIDTERMS.size()) && !m.RESIDTERMS.empty()) {
    CHANNEL(job, kKsr) << " Error: Failed to sort data: Found " << L.nsections << " sections when expecting "
                       << m.RESIDTERMS.size() << '\n';
    L.failSort(false);
  }
}

}  // namespace korvane::datainput
