// Text relationship files (.giv, .grm): the layout is told from the first two data lines —
// sparse triplets (row, column, value) of the lower triangle, a dense lower triangle (rows may
// span lines, optionally each led by a label), or one value per line (a diagonal matrix). The
// values go to RWORK from g.p (column lists of a sparse inverse to IWORK); a matrix then goes
// on to the inverters, an inverse to its log-determinant and its table entry.
#include <charconv>
#include <cmath>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/tokenizers.h"
#include "relmat/relfile.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;

namespace {

// Numbers of a line: items separated by blanks, commas or tabs; false when an item is not a
// finite number (the reader would take "nan" and "inf" as numbers).
bool numbersOf(std::string_view line, std::vector<double>& out) {
  out.clear();
  std::size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && (line[k] == ' ' || line[k] == ',' || line[k] == '\t' || line[k] == '\r')) ++k;
    if (k >= line.size()) break;
    std::size_t e = k;
    while (e < line.size() && line[e] != ' ' && line[e] != ',' && line[e] != '\t' && line[e] != '\r') ++e;
    double v = 0.0;
    const char* first = line.data() + k;
    if (*first == '+') ++first;
    const auto r = std::from_chars(first, line.data() + e, v);
    if (r.ec != std::errc() || r.ptr != line.data() + e || !std::isfinite(v)) return false;
    out.push_back(v);
    k = e;
  }
  return true;
}

// Reads the values of the rows of a text file one line at a time, a row spanning lines.
class LineSource {
 public:
  LineSource(std::istream& in) : in_(in) {}
  bool line(std::string& s) {
    if (!std::getline(in_, s)) return false;
    ++lineNo_;
    return true;
  }
  // The next `count` numbers (list-directed across lines); false at a clean end of file
  // before the first one. A non-numeric item or an end inside the row throws at `row`.
  bool numbers(std::int64_t count, std::vector<double>& out, std::int64_t row, bool label = false) {
    out.clear();
    // A row starts on a new line: numbers left on the line of the row before are a fault.
    if (pending_ < buffered_.size()) throw RelReadFailure(row - 1, "");
    bool skipLabel = label;
    while (static_cast<std::int64_t>(out.size()) < count) {
      if (pending_ >= buffered_.size()) {
        std::string s;
        if (!line(s)) {
          if (out.empty()) return false;
          throw RelReadFailure(row, "");
        }
        if (skipLabel) {
          // The label is the first item of the row's first line.
          const std::size_t b = s.find_first_not_of(" \t");
          if (b == std::string::npos) continue;
          const std::size_t e = s.find_first_of(" \t,", b);
          s.erase(0, e == std::string::npos ? s.size() : e);
          skipLabel = false;
        }
        if (!numbersOf(s, buffered_)) throw RelReadFailure(row, "");
        pending_ = 0;
        continue;
      }
      out.push_back(buffered_[pending_++]);
    }
    return true;
  }
  // True when numbers of the current line are left unread.
  bool leftover() const { return pending_ < buffered_.size(); }

 private:
  std::istream& in_;
  std::int64_t lineNo_ = 0;
  std::vector<double> buffered_;
  std::size_t pending_ = 0;
};

// A row or column number read as a real: its value, or -1 when it is not a whole number in
// the integer range (so that no out-of-range conversion happens).
std::int64_t asIndex(double x) {
  constexpr double kLargest = 2147483647.0;
  if (!(x >= 1.0 && x <= kLargest) || x != static_cast<double>(static_cast<std::int64_t>(x))) return -1;
  return static_cast<std::int64_t>(x);
}

// Bounds of the real and integer workspaces for the values being read.
void needReals(const Job& job, std::int64_t lastPos) {
  if (lastPos > job.work.WORKSIZE) throw RelWorkspaceShort();
}
void needInts(const Job& job, std::int64_t lastPos) {
  if (lastPos > job.work.WORKSIZE) throw RelWorkspaceShort();
}

void takeDiagonal(GLINE& g, double x) { CLAMPCOUNT(g.diag, x, g.tol); }


// Dense rows from row `from` on (row 1 .. from - 1 already stored); n = rows read.
void readDenseRows(Job& job, GLINE& g, LineSource& src, std::int64_t from, bool label) {
  std::vector<double> row;
  for (std::int64_t i = from;; ++i) {
    if (!src.numbers(i, row, i, label)) break;
    const std::int64_t at = g.p - 1 + i * (i - 1) / 2;
    needReals(job, at + i);
    double* dst = job.work.RPTR(at + 1);
    for (std::int64_t j = 0; j < i; ++j) {
      dst[j] = row[j];
      g.diag.sumAll += row[j];
    }
    takeDiagonal(g, row[i - 1]);
    g.n = i;
    if (i == kRowsShown) listDenseTop(job, g);
  }
  if (src.leftover()) throw RelReadFailure(g.n + 1, "");
  std::ostream& ksr = CHANNEL(job, kKsr);
  const double n = static_cast<double>(g.n);
  const double meanDiag = g.diag.sumDiag / n;
  const double avgCov = g.n > 1 ? 2.0 * (g.diag.sumAll - g.diag.sumDiag) / (n * (n - 1)) : 0.0;
  ksr << " MinMnMax of diagonal: " << fmtF(g.diag.minDiag, 0, 3) << ' ' << fmtF(meanDiag, 0, 3) << ' '
      << fmtF(g.diag.maxDiag, 0, 3) << ' ' << fmtF(avgCov, 0, 3) << '\n';
}

void readDiagonal(Job& job, GLINE& g, LineSource& src, double d1, double d2) {
  auto put = [&](double v) {
    ++g.n;
    needReals(job, g.p + g.n - 1);
    job.work.R(g.p + g.n - 1) = v;
  };
  put(d1);
  put(d2);
  std::vector<double> one;
  while (src.numbers(1, one, g.n + 1)) put(one[0]);
  if (src.leftover()) throw RelReadFailure(g.n, "");
  if (g.n >= kRowsShown) {
    std::string line(10, ' ');
    for (int k = 0; k < kRowsShown; ++k) line += fmtF(job.work.R(g.p + k), 12, 4);
    CHANNEL(job, kKsr) << std::string(10, ' ') << " This diagonal matrix starts \n" << line << '\n';
  }
  FINISHDIAGONAL(job, g);
}

// Sparse triplets of a relationship matrix, scattered into a packed lower triangle.
void readSparseGrm(Job& job, GLINE& g, LineSource& src, double v11) {
  double* a = nullptr;
  auto clearRow = [&](std::int64_t r) {
    const std::int64_t at = g.p - 1 + r * (r - 1) / 2;
    needReals(job, at + r);
    a = job.work.RPTR(g.p);
    std::fill(a + r * (r - 1) / 2, a + r * (r + 1) / 2, 0.0);
  };
  clearRow(1);
  a[0] = v11 + g.add;
  takeDiagonal(g, a[0]);
  g.diag.sumAll += a[0];
  g.n = 1;
  std::int64_t expected = 2;
  clearRow(2);
  std::vector<double> t;
  while (src.numbers(3, t, expected)) {
    const std::int64_t r = asIndex(t[0]), c = asIndex(t[1]);
    if (r != expected || c < 1 || c > r) throw RelReadFailure(expected, "");
    double& cell = a[r * (r - 1) / 2 + c - 1];
    cell = c == r ? t[2] + g.add : t[2];
    g.diag.sumAll += cell;
    if (c == r) {
      takeDiagonal(g, cell);
      g.n = r;
      expected = r + 1;
      clearRow(expected);
    }
  }
  if (src.leftover()) throw RelReadFailure(expected, "");
  g.sparseLayout = true;
  FINISHDENSEGRM(job, g);
}

// Sparse triplets of an inverse, kept as sparse rows.
void readSparseGiv(Job& job, GLINE& g, LineSource& src, double v11) {
  jobcontrol::Workspace& w = job.work;
  const std::int64_t I = w.IWUSED;
  std::vector<std::int64_t> start{0};  // element index of each row's first element
  std::int64_t e = 0;
  auto append = [&](std::int32_t col, double v) {
    needReals(job, g.p + e);
    needInts(job, I + 1 + e);
    w.R(g.p + e) = v;
    w.I(I + 1 + e) = col;
    ++e;
  };
  append(1, v11 + g.add);
  takeDiagonal(g, v11 + g.add);
  g.diag.sumAll += v11 + g.add;
  std::int64_t row = 1, lastCol = 1;
  std::vector<double> t;
  while (src.numbers(3, t, row)) {
    const std::int64_t r = asIndex(t[0]), c = asIndex(t[1]);
    if (r < 1 || c < 1) throw RelReadFailure(row, "");
    if (r == row + 1 && lastCol == row) {
      start.push_back(e);
      row = r;
      lastCol = 0;
    } else if (r != row || lastCol == row) {
      // A skipped or repeated row number, or an element after the row's diagonal.
      CHANNEL(job, kKsr) << " Error reading SPARSE format GRM/GIV matrix at matrix row " << row << '\n'
                         << " Current line read " << r << ' ' << c << ' ' << fmtF(t[2], 0, 3) << '\n';
      throw RelReadFailure(row, "Row numbers of a SPARSE GRM/GIV file must run 1, 2, 3, ... each row ending with its diagonal.");
    }
    if (c <= lastCol || c > r) {
      jobcontrol::QUEUEMESSAGE(job, "Column number may not exceed Row number in SPARSE GRM/GIV input.", jobcontrol::kAbort);
      CHANNEL(job, kKsr) << " Error reading SPARSE format GRM/GIV matrix at matrix row " << row << '\n'
                         << " Current line read " << r << ' ' << c << ' ' << fmtF(t[2], 0, 3) << '\n';
      throw RelReadFailure(row, "");
    }
    lastCol = c;
    const double v = c == r ? t[2] + g.add : t[2];
    if (c != r && v == 0.0) continue;
    append(static_cast<std::int32_t>(c), v);
    g.diag.sumAll += v;
    if (c == r) takeDiagonal(g, v);
  }
  if (src.leftover() || lastCol != row) throw RelReadFailure(row, "");
  start.push_back(e);
  g.n = row;
  const std::int64_t n = g.n;
  if (e == n * (n + 1) / 2) {
    CHANNEL(job, kKsr) << " Note: This matrix is actually dense although read using a format intended\n"
                       << std::string(7, ' ') << " for SPARSE matrices. It will read faster if presented in a binary form.\n";
    FINISHDENSEGIV(job, g);
    return;
  }
  g.save = 0;  // a sparse text inverse is not saved
  double logdet = 0.0;
  std::ostream& ksr = CHANNEL(job, kKsr);
  if (g.logDetMode == LogDetMode::Given) {
    logdet = g.givenLogDet;
    ksr << " Note: Using specified LogDet(GRM) value: " << jobcontrol::fmtG(logdet, 12, 4) << '\n';
  } else {
    std::int64_t nsing = 0;
    const std::int64_t freeReals = w.WORKSIZE - (g.p + e + 10);
    logdet = -GIVLOGDET(job, n, w.RPTR(g.p), start.data(), w.IPTR(I + 1), freeReals, nsing);
    ksr << " Note: Append !LDET " << fmtF(logdet, 0, 3) << " to the giv/grm line to save recomputing this LogDet value.\n";
    if (nsing >= 1) {
      ksr << " Note: " << nsing << " zero diagonals in inverse assumed to be NULL rows\n"
          << std::string(10, ' ') << "(i.e. Rows with no corresponding data).\n";
      if (g.groups == 0) g.groups = nsing;
    }
  }
  w.R(g.p - 1) = logdet;
  // Row starts as element indices after the column list.
  const std::int64_t key = I + e + 1;
  needInts(job, key + n);
  for (std::int64_t i = 0; i <= n; ++i) w.I(key + i) = static_cast<std::int32_t>(start[i] + 1);
  RELMATENTRY& t2 = job.relmat.entry(g.entry);
  field(t2, kOrder) = n;
  field(t2, kInvKind) = kSparseRows;
  field(t2, kInvKey) = key;
  field(t2, kInvColumns) = I + 1;
  field(t2, kLogDet) = g.p - 1;
  field(t2, kInvValues) = g.p;
  field(t2, kNoVariance) = g.groups;
  w.RWUSED = g.p + e - 1;
  w.IWUSED = key + n;
  const double nn = static_cast<double>(n);
  ksr << " GRM" << g.entry - 1 << " has " << n << " rows;  MinMnMax of diagonal: " << fmtF(g.diag.minDiag, 0, 3) << ' '
      << fmtF(g.diag.sumDiag / nn, 0, 3) << ' ' << fmtF(g.diag.maxDiag, 0, 3) << ' '
      << fmtF(n > 1 ? 2.0 * (g.diag.sumAll - g.diag.sumDiag) / (nn * (nn - 1)) : 0.0, 0, 3) << ' ' << fmtF(logdet, 0, 3)
      << '\n';
}

// !LDET and !GRO on the first data line, each with its number, removed from the line.
void firstLineQualifiers(GLINE& g, std::string& line) {
  auto take = [&](std::string_view word, double& value) {
    const std::size_t at = line.find(word);
    if (at == std::string::npos) return false;
    std::size_t e = at + word.size();
    while (e < line.size() && line[e] == ' ') ++e;
    std::size_t f = e;
    while (f < line.size() && line[f] != ' ' && line[f] != '!') ++f;
    std::vector<double> v;
    value = numbersOf(line.substr(e, f - e), v) && !v.empty() ? v[0] : 1.0;
    line.replace(at, f - at, f - at, ' ');
    return true;
  };
  double v = 0.0;
  if (take("!LDET", v) && v != 0.0 && v != 1.0) g.logDetMode = LogDetMode::Given, g.givenLogDet = v;
  if (take("!GRO", v) && v >= 1.0 && v < 2147483647.0) g.groups = static_cast<std::int64_t>(v);
}

}  // namespace

void listDenseTop(Job& job, const GLINE& g) {
  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << std::string(10, ' ') << "This dense LT matrix starts \n";
  const double* a = job.work.RPTR(g.p);
  for (std::int64_t i = 1; i <= kRowsShown; ++i) {
    std::string line(10, ' ');
    for (std::int64_t j = 1; j <= i; ++j) line += fmtF(a[i * (i - 1) / 2 + j - 1], 12, 4);
    ksr << line << '\n';
  }
}

void CLAMPCOUNT(DIAGCOUNTS& d, double x, double tol) {
  if (d.rows == 0) d.minDiag = d.maxDiag = x;
  ++d.rows;
  d.sumDiag += x;
  d.minDiag = std::min(d.minDiag, x);
  d.maxDiag = std::max(d.maxDiag, x);
  if (x < -tol)
    ++d.negative;
  else if (x == 0.0)
    ++d.zero;
  else if (x < tol)
    ++d.small;
}

void READTEXTREL(Job& job, GLINE& g) {
  std::istream& in = *jobcontrol::INPUT(job, kDataFile);
  LineSource src(in);
  std::string line;
  for (std::int32_t k = jobcontrol::GETQUALIFIER(job, "SKI"); k > 0; --k)
    if (!src.line(line)) throw RelReadFailure(0, "");
  std::vector<double> first;
  for (;;) {
    if (!src.line(line)) throw RelReadFailure(1, "");
    firstLineQualifiers(g, line);
    if (jobcontrol::trimRight(line).find_first_not_of(" \t\r") == std::string::npos && !src.line(line))
      throw RelReadFailure(1, "");
    if (g.cskip) break;
    if (numbersOf(line, first) && !first.empty()) break;
    CHANNEL(job, kKsr) << "Unexpected content on first data line of GRM file: " << jobcontrol::trimRight(line) << '\n';
  }
  if (g.cskip) {
    CHANNEL(job, kKsr) << "Note: reading GRM assuming ASCII lower triangle skipping first item\n";
    std::string copy = line;
    const std::size_t b = copy.find_first_not_of(" \t");
    const std::size_t e = b == std::string::npos ? copy.size() : copy.find_first_of(" \t,", b);
    if (!numbersOf(copy.substr(e == std::string::npos ? copy.size() : e), first) || first.size() != 1)
      throw RelReadFailure(1, "");
    needReals(job, g.p);
    job.work.R(g.p) = first[0];
    g.diag.sumAll += first[0];
    takeDiagonal(g, first[0]);
    g.n = 1;
    readDenseRows(job, g, src, 2, true);
    g.grm ? FINISHDENSEGRM(job, g) : FINISHDENSEGIV(job, g);
    return;
  }
  if (first.size() >= 3 && first[0] == 1.0 && first[1] == 1.0 && first[2] > 0.0) {
    if (first.size() > 3) throw RelReadFailure(1, "");
    g.grm ? readSparseGrm(job, g, src, first[2]) : readSparseGiv(job, g, src, first[2]);
    return;
  }
  if (first.size() != 1) throw RelReadFailure(1, "");
  // The second line decides: one value, a diagonal matrix; two, a dense triangle.
  std::string second;
  std::vector<double> two;
  if (!src.line(second) || !numbersOf(second, two) || two.empty() || two.size() > 2) throw RelReadFailure(2, "");
  if (two.size() == 1) {
    readDiagonal(job, g, src, first[0], two[0]);
    return;
  }
  needReals(job, g.p + 2);
  double* a = job.work.RPTR(g.p);
  a[0] = first[0], a[1] = two[0], a[2] = two[1];
  g.diag.sumAll = a[0] + a[1] + a[2];
  takeDiagonal(g, a[0]);
  takeDiagonal(g, a[2]);
  g.n = 2;
  readDenseRows(job, g, src, 3, false);
  g.grm ? FINISHDENSEGRM(job, g) : FINISHDENSEGIV(job, g);
}

}  // namespace korvane::relmat
