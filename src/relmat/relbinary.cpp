// Binary relationship files: sequential records framed by their byte length before and after.
// Read: inverses with a header record (sparse rows in two records per row, code 7, or one,
// code 77; dense rows otherwise), relationship matrices one row per record (.bgrm, .sgrm,
// ...dgrm) and the eigenvalue file (_D.bgrm). Every record length is checked against the
// file's size and against what the header and the row number say, so a damaged or short file
// ends the line with its name instead of reading past the end. Written: WRITEBINGIV.
#include <cmath>
#include <cstring>
#include <istream>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/framedrecord.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/output.h"
#include "relmat/recordfile.h"
#include "relmat/relfile.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;

namespace {

// The code is the last word of a 20-byte single-precision header. 7 and 77 send readInverse to the
// sparse reader; with 9 the rows are dense and the header's order must match the number of rows
// found.
constexpr std::int32_t kCodeTwoRecords = 7, kCodeOneRecord = 77, kCodeDense = 9;
constexpr std::int32_t kMaxHeaderGroups = 32000;  // a larger count means "no header values"

// Copies byte by byte, so `at` need not be aligned for T. There is no bounds check here: callers
// compare the record's length with what they expect before taking an item.
template <class T>
T item(const std::vector<char>& buf, std::size_t at) {
  T v;
  std::memcpy(&v, buf.data() + at, sizeof(T));
  return v;
}

// A NaN or an infinity in a relationship matrix would only surface deep in the fit.
void requireFinite(double v, std::int64_t row) {
  if (!std::isfinite(v))
    throw RelReadFailure(row, "Binary relationship file: record " + std::to_string(row) + " holds a value that is not a finite number");
}

// Values of a record holding exactly `count` reals of `width` bytes.
void realsOf(const std::vector<char>& buf, std::int64_t count, int width, double* out, std::int64_t row) {
  // The length must match exactly, since a longer record is as much a sign of wrong precision or
  // row order as a short one. Row 3 in single precision must have 12 bytes, in double 24.
  if (static_cast<std::int64_t>(buf.size()) != count * width)
    throw RelReadFailure(row, "Binary relationship file: record " + std::to_string(row) + " does not hold " +
                                  std::to_string(count) + " values");
  for (std::int64_t k = 0; k < count; ++k) {
    out[k] = width == 8 ? item<double>(buf, static_cast<std::size_t>(8 * k)) : item<float>(buf, static_cast<std::size_t>(4 * k));
    requireFinite(out[k], row);
  }
}

// `lastPos` is the last 1-based position about to be written, not a count. It has to be called
// before the write, because the readers store straight into the workspace.
void needReals(const Job& job, std::int64_t lastPos) {
  if (lastPos > job.work.WORKSIZE) throw RelWorkspaceShort();
}

void headerLogDet(Job& job, GLINE& g, double logdet, std::int32_t groups, const std::string& name) {
  // Counts from 0 to 31999 are accepted. Otherwise g keeps its log-determinant mode and group
  // count, and readSparseRecords computes the log-determinant itself unless the mode was already
  // Given.
  if (groups < 0 || groups >= kMaxHeaderGroups) return;
  g.logDetMode = LogDetMode::Given;
  g.givenLogDet = logdet;
  g.groups = groups;
  std::ostream& ksr = CHANNEL(job, kKsr);
  if (groups < 1)
    ksr << " LogDet recovered from " << name << fmtF(logdet, 12, 3) << '\n';
  else
    ksr << " LogDet and NSING recovered from " << name << fmtF(logdet, 12, 3) << jobcontrol::fmtI(groups, 8) << '\n';
}

// Dense rows from record `firstRecord` (1: no header; 2: after the header), row 1 = x11.
void readDenseRecords(Job& job, GLINE& g, RecordFile& f, int width, double x11, bool rowOneInFile) {
  std::vector<char> buf;
  double* a = nullptr;
  std::int64_t i = 1;
  // Row 1 came from the header record, which the caller has already consumed, so x11 is stored
  // here and the loop starts at row 2. When row 1 is in the file, x11 is not used.
  if (!rowOneInFile) {
    needReals(job, g.p);
    job.work.R(g.p) = x11;
    g.diag.sumAll += x11;
    CLAMPCOUNT(g.diag, x11, g.tol);
    g.n = i++;
  }
  while (f.next(buf, i)) {
    // The lower triangle is packed by rows, so row i follows the i(i-1)/2 elements of the rows
    // before it. With g.p = 101, row 3 has at = 103 and fills positions 104 to 106.
    const std::int64_t at = g.p - 1 + i * (i - 1) / 2;
    needReals(job, at + i);
    a = job.work.RPTR(at + 1);
    realsOf(buf, i, width, a, i);
    for (std::int64_t j = 0; j < i; ++j) g.diag.sumAll += a[j];
    // The last element of a packed row is its diagonal.
    CLAMPCOUNT(g.diag, a[i - 1], g.tol);
    // g.n follows the last row stored, so the order of a dense matrix is simply the number of rows
    // read; the file need not state it.
    g.n = i++;
  }
  if (g.n < 1) throw RelReadFailure(1, "");
  if (g.n >= kRowsShown) listDenseTop(job, g);
}

// Expects the layout that GRMEIGEN writes: one record with the order as a 4-byte integer, then one
// with all the eigenvalues as 4-byte reals.
void readEigenvalues(Job& job, GLINE& g, RecordFile& f) {
  std::vector<char> buf;
  if (!f.next(buf, 0) || buf.size() != 4) throw RelReadFailure(0, "Eigenvalue file: the first record must hold the order");
  const auto n = item<std::int32_t>(buf, 0);
  if (n < 1) throw RelReadFailure(0, "Eigenvalue file: the order must be positive");
  if (!f.next(buf, 1)) throw RelReadFailure(1, "");
  needReals(job, g.p + n - 1);
  double* d = job.work.RPTR(g.p);
  realsOf(buf, n, 4, d, 1);
  for (std::int32_t i = 0; i < n; ++i) {
    // The increment is added before the diagonal is classified, so CLAMPCOUNT sees the values that
    // will be used. The listing below subtracts it again to show the values of the file.
    d[i] += g.add;
    CLAMPCOUNT(g.diag, d[i], g.tol);
  }
  g.n = n;
  g.sparseLayout = true;  // the increment is in place
  std::string line = " Diagonal GRM ";
  for (std::int32_t i = 0; i < std::min(n, 4); ++i) line += fmtF(d[i] - g.add, 8, 4);
  line += " ... ";
  for (std::int32_t i = std::max(0, n - 4); i < n; ++i) line += fmtF(d[i] - g.add, 8, 4);
  CHANNEL(job, kKsr) << line << '\n';
  FINISHDIAGONAL(job, g);
}

// Sparse rows 2..n (code 7: two records per row; 77: one), row 1 = x11.
void readSparseRecords(Job& job, GLINE& g, RecordFile& f, std::int64_t n, std::int32_t code, double x11) {
  jobcontrol::Workspace& w = job.work;
  const std::int64_t I = w.IWUSED;
  // Integer layout above the words in use: n row starts from `key`, then the column numbers from
  // `cols`. With I = 0 and n = 5, the starts are words 1 to 5 and the columns begin at word 6.
  const std::int64_t key = I + 1, cols = I + n + 1;
  if (key + n > w.WORKSIZE) throw RelWorkspaceShort();
  // Zero-based offsets of the rows with an end mark: row i covers start[i-1] up to but not
  // including start[i]. The two first values describe row 1, which holds only x11.
  std::vector<std::int64_t> start{0, 1};
  needReals(job, g.p);
  w.R(g.p) = x11;
  w.I(cols) = 1;
  CLAMPCOUNT(g.diag, x11, g.tol);
  std::int64_t e = 1;
  std::vector<char> buf, vals;
  for (std::int64_t i = 2; i <= n; ++i) {
    if (!f.next(buf, i)) throw RelReadFailure(i, "Binary relationship file ends before row " + std::to_string(i));
    if (buf.size() < 4) throw RelReadFailure(i, "Binary relationship file: row " + std::to_string(i) + " has no count");
    const auto count = item<std::int32_t>(buf, 0);
    // Code 7 has the count and the columns here and the values in the next record; code 77 has
    // column and value pairs after the count. For 3 elements that is 16 bytes followed by 12, or
    // 28 bytes in one record.
    const std::size_t want = code == kCodeTwoRecords ? 4 * (1 + std::size_t(count)) : 4 + 8 * std::size_t(count);
    if (count < 1 || count > i || buf.size() != want)
      throw RelReadFailure(i, "Binary relationship file: row " + std::to_string(i) + " has a wrong length");
    if (code == kCodeTwoRecords && (!f.next(vals, i) || vals.size() != 4 * std::size_t(count)))
      throw RelReadFailure(i, "Binary relationship file: values of row " + std::to_string(i) + " are missing or short");
    // Room for the whole row is checked before any element is stored, in the integer and in the
    // real workspace, as columns and values grow in step under the same offset e.
    if (e + count + cols > w.WORKSIZE) throw RelWorkspaceShort();
    needReals(job, g.p + e + count);
    std::int32_t previous = 0;
    for (std::int32_t k = 0; k < count; ++k) {
      // In code 77 the pairs are 8 bytes wide with the value 4 bytes after its column. For k = 2
      // the column is at byte 20 and the value at 24; in code 7 they are at byte 12 of the first
      // record and byte 8 of the second.
      const std::size_t cAt = code == kCodeTwoRecords ? 4 + 4 * std::size_t(k) : 4 + 8 * std::size_t(k);
      const auto c = item<std::int32_t>(buf, cAt);
      const double v = code == kCodeTwoRecords ? item<float>(vals, 4 * std::size_t(k)) : item<float>(buf, cAt + 4);
      // Strictly increasing columns rule out duplicates, and c > i rules out the upper triangle.
      // Ending on column i puts the diagonal last in each row, which the CLAMPCOUNT call after the
      // loop relies on.
      if (c <= previous || c > i || (k + 1 == count && c != i))
        throw RelReadFailure(i, "Binary relationship file: columns of row " + std::to_string(i) +
                                    " must increase and end with the diagonal");
      requireFinite(v, i);
      previous = c;
      w.I(cols + e) = c;
      w.R(g.p + e) = v;
      ++e;
    }
    CLAMPCOUNT(g.diag, w.R(g.p + e - 1), g.tol);
    start.push_back(e);
    // The workspace keeps the starts 1-based, while `start` is 0-based. If row 2 has columns 1 and
    // 2, `start` becomes 0, 1, 3 and the word for row 2 is 2.
    w.I(key + i - 1) = static_cast<std::int32_t>(start[i - 1] + 1);
  }
  w.I(key) = 1;
  double logdet = 0.0;
  // A header value is stored as given; a computed one is stored with its sign reversed. The
  // computation gets the real words beyond the values as its work room.
  if (g.logDetMode == LogDetMode::Given) {
    logdet = g.givenLogDet;
  } else {
    // No usable header value: the exact log-determinant, not a placeholder.
    std::int64_t nsing = 0;
    logdet = -GIVLOGDET(job, n, w.RPTR(g.p), start.data(), w.IPTR(cols), w.WORKSIZE - (g.p + e + 10), nsing);
  }
  // The log-determinant takes the word just before the values, so g.p - 1 must be free for it.
  w.R(g.p - 1) = logdet;
  // The table entry and the used-space counters change only after every row has passed its checks,
  // so a read that throws above leaves them as they were.
  RELMATENTRY& t = job.relmat.entry(g.entry);
  field(t, kOrder) = n;
  field(t, kInvKind) = kSparseRows;
  field(t, kInvKey) = key;
  field(t, kInvColumns) = cols;
  field(t, kLogDet) = g.p - 1;
  field(t, kInvValues) = g.p;
  field(t, kElements) = e;
  field(t, kNoVariance) = g.groups;
  w.RWUSED = g.p + e + 1;
  w.IWUSED = cols + e + 1;
  g.n = n;
  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << std::string(7, ' ') << "Sparse binary G inverse with " << n << " rows retrieved, LogDet= " << fmtF(logdet, 0, 3) << '\n';
}

void readInverse(Job& job, GLINE& g, RecordFile& f, int width) {
  std::vector<char> buf;
  if (!f.next(buf, 1)) throw RelReadFailure(1, "");
  const std::size_t bytes = buf.size();
  // A header is two reals and a 4-byte group count, optionally followed by 8 bytes for order and
  // code: 12 or 20 bytes in single precision, 20 or 28 in double. A record of one real alone is
  // row 1 of a file without header.
  const std::size_t three = 2 * std::size_t(width) + 4;
  if (bytes != std::size_t(width) && bytes != three && bytes != three + 8)
    throw RelReadFailure(1, "Binary relationship file: the first record has " + std::to_string(bytes) +
                                " bytes, not a header");
  const double x11 = width == 8 ? item<double>(buf, 0) : item<float>(buf, 0);
  requireFinite(x11, 1);
  if (bytes == std::size_t(width)) {
    // No header: record 1 is row 1.
    f.rewind();
    readDenseRecords(job, g, f, width, x11, true);
    return;
  }
  const double logdet = width == 8 ? item<double>(buf, 8) : item<float>(buf, 4);
  const auto groups = item<std::int32_t>(buf, 2 * std::size_t(width));
  headerLogDet(job, g, logdet, groups, job.relmat.RELMATNAME[g.entry - 1]);
  // Order and code are looked at only in single precision, so the sparse forms exist only there.
  if (bytes == three + 8 && width == 4) {
    const auto n = item<std::int32_t>(buf, three);
    const auto code = item<std::int32_t>(buf, three + 4);
    if (code == kCodeTwoRecords || code == kCodeOneRecord) {
      if (n < 1) throw RelReadFailure(1, "Binary relationship file: the header's order must be positive");
      readSparseRecords(job, g, f, n, code, x11);
      return;
    }
    readDenseRecords(job, g, f, width, x11, false);
    // Checked after reading, when g.n holds the number of rows found. This catches a file cut off
    // cleanly between two records, which the frame checks cannot see.
    if (code == kCodeDense && n != g.n)
      throw RelReadFailure(g.n, "Binary relationship file: the header gives " + std::to_string(n) + " rows, the file holds " +
                                    std::to_string(g.n));
  } else {
    readDenseRecords(job, g, f, width, x11, false);
  }
  FINISHDENSEGIV(job, g);
}

}  // namespace

void READBINARYREL(Job& job, GLINE& g) {
  RecordFile f(g.fileName);
  const int width = g.fileClass == RelFileClass::DoubleBinary ? 8 : 4;
  // The eigenvalue name is tested first, because such a file has two records of its own kind and
  // would fail the row lengths of the dense reader.
  if (width == 4 && g.fileName.find("_D.bgrm") != std::string::npos) {
    readEigenvalues(job, g, f);
  } else if (g.grm) {
    readDenseRecords(job, g, f, width, 0.0, true);
    FINISHDENSEGRM(job, g);
  } else {
    readInverse(job, g, f, width);
  }
}

// Examples: "a.grm" becomes "a.bgiv", "a.dgrm" becomes "a.dgiv", and "a.sgiv" keeps its name. A
// name without a dot gets ".bgiv" appended.
std::string BINGIVNAME(const std::string& entryName) {
  const std::size_t dot = entryName.rfind('.');
  const std::string stem = dot == std::string::npos ? entryName : entryName.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : entryName.substr(dot);
  if (entryName.find(".dg") != std::string::npos) return stem + ".dgiv";
  return stem + (ext == ".sgiv" ? ".sgiv" : ".bgiv");
}

void WRITEBINGIV(Job& job, const GLINE& g) {
  const RELMATENTRY& t = job.relmat.entry(g.entry);
  const std::int64_t kind = field(t, kInvKind);
  if (kind != kSparseRows && kind != kDensePacked) return;
  const std::string name = jobcontrol::FILENAMEPART(BINGIVNAME(job.relmat.RELMATNAME[g.entry - 1]));
  jobcontrol::ResultFile out(name);
  std::ostream& ksr = CHANNEL(job, kKsr);
  if (!out.opened()) return jobcontrol::QUEUEOUTPUTFAILURE(job, name, out.failure());
  const INVERSEROWS rows(job, g.entry);
  const std::int64_t n = rows.order();
  const double logdet = job.work.R(field(t, kLogDet));
  const auto groups = static_cast<std::int32_t>(field(t, kNoVariance));
  const double x11 = rows.value(1, 1);
  // One record object serves the header and all the rows, so each write has to leave it empty for
  // the next.
  jobcontrol::FramedRecord rec;
  if (kind == kSparseRows) {
    // These 20 bytes are the single-precision header that readInverse recognises. Row 1 is x11 in
    // this header, so the rows below begin at 2.
    rec.add(static_cast<float>(x11)).add(static_cast<float>(logdet)).add(groups).add(static_cast<std::int32_t>(n)).add(kCodeTwoRecords);
    rec.write(out);
    ksr << " Note: " << name << " holds the inverse in binary single precision form.\n";
    jobcontrol::FramedRecord vals;
    for (std::int64_t i = 2; i <= n; ++i) {
      std::int32_t count = 0;
      // The row is walked twice because its element count must precede the columns in the record.
      rows.row(i, [&](std::int64_t, double) { ++count; });
      rec.add(count);
      rows.row(i, [&](std::int64_t c, double v) {
        rec.add(static_cast<std::int32_t>(c));
        vals.add(static_cast<float>(v));
      });
      rec.write(out);
      vals.write(out);
    }
  } else {
    // The double header has 28 bytes with the trailing order and code, the single one 12 bytes
    // without them; readInverse accepts both lengths.
    const bool dbl = g.doublePrecision;
    if (dbl)
      rec.add(x11).add(logdet).add(groups).add(static_cast<float>(n)).add(kCodeDense);
    else
      rec.add(static_cast<float>(x11)).add(static_cast<float>(logdet)).add(groups);
    rec.write(out);
    for (std::int64_t i = 2; i <= n; ++i) {
      rows.row(i, [&](std::int64_t, double v) { dbl ? (void)rec.add(v) : (void)rec.add(static_cast<float>(v)); });
      rec.write(out);
    }
    ksr << " Note: " << name << " has " << n << (dbl ? " doub" : " sing") << "le precision records starting:\n"
        << fmtF(x11, 10, 4) << fmtF(logdet, 14, 4) << jobcontrol::fmtI(groups, 4) << jobcontrol::fmtI(n, 4)
        << jobcontrol::fmtI(kCodeDense, 4) << "   X[1,1) Ldet GenGroups Rows 9\n";
  }
  jobcontrol::FINISHRESULT(job, out);
}

}  // namespace korvane::relmat

namespace korvane::relmat {

namespace {

// The eigen file names of a binary GRM name: "_D"/"_U" in front of its ".bg" part.
std::string eigenName(const std::string& bgrm, const char* tag) {
  // "K.bgrm" gives "K_D.bgrm", the ending by which READBINARYREL knows an eigenvalue file. The
  // name must contain ".bg", or the second substr throws.
  const std::size_t at = bgrm.find(".bg");
  return bgrm.substr(0, at) + tag + bgrm.substr(at);
}

}  // namespace

bool GRMTOBGRM(Job& job, const std::string& base) {
  const std::string text = base + ".grm", binary = jobcontrol::FILENAMEPART(base) + ".bgrm";
  std::ifstream in(text);
  jobcontrol::ResultFile out(binary);
  std::ostream& ksr = CHANNEL(job, kKsr);
  if (!in || !out.opened()) {
    ksr << " Error: cannot convert " << text << " to " << binary << '\n';
    return false;
  }
  // A row is written when the next one starts (or at the end), so that a diagonal given
  // before the row's other elements keeps them.
  std::vector<float> row(1, 0.0f);
  std::int64_t current = 1;
  jobcontrol::FramedRecord rec;
  // Writes the row collected so far; row r goes out as r floats, as the dense reader expects.
  auto flush = [&]() {
    for (float v : row) rec.add(v);
    rec.write(out);
  };
  std::string line;
  std::int64_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::istringstream items(line);
    std::int64_t r = 0, c = 0;
    double v = 0.0;
    if (!(items >> r >> c >> v)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      ksr << " Error: " << text << " format error reading matrix row " << jobcontrol::fmtI(current, 6) << '\n';
      return false;
    }
    // Rows must come in order without gaps: after row 4 only row 4 or 5 may follow. Within a row
    // the columns may come in any order.
    if (r == current + 1) {
      flush();
      current = r;
      // Elements that the text does not list stay zero in the binary row.
      row.assign(static_cast<std::size_t>(r), 0.0f);
    } else if (r != current || c < 1 || c > r) {
      ksr << " Error: " << text << " out of kilter at line " << jobcontrol::fmtI(r, 6) << jobcontrol::fmtI(c, 6) << '\n';
      return false;
    }
    row[static_cast<std::size_t>(c - 1)] = static_cast<float>(v);
  }
  // The last row has no successor to trigger its writing. A text without lines writes no record.
  if (lineNo > 0) flush();
  return jobcontrol::FINISHRESULT(job, out);
}

bool GRMEIGEN(Job& job, const std::string& fileName, float offset) {
  const std::string name = fileName.find(".bg") != std::string::npos ? fileName : fileName + ".bgrm";
  std::ostream& screen = CHANNEL(job, kScreen);
  std::ostream& ksr = CHANNEL(job, kKsr);
  auto fail = [&](const std::string& why) {
    screen << ' ' << why << '\n';
    ksr << ' ' << why << '\n';
    job.JOBSTATUS = 1;
    return false;
  };
  if (offset > 0) screen << " Diagonal Offset " << name << '\n';
  std::vector<double> packed;
  std::int64_t n = 0;
  double trace = 0.0;
  try {
    RecordFile f(name);
    std::vector<char> buf;
    std::vector<double> rowValues;
    while (f.next(buf, n + 1)) {
      ++n;
      rowValues.resize(static_cast<std::size_t>(n));
      realsOf(buf, n, 4, rowValues.data(), n);
      // The diagonal ends the row, so the offset goes to the last value only, and the trace
      // includes it.
      rowValues.back() += offset;
      trace += rowValues.back();
      packed.insert(packed.end(), rowValues.begin(), rowValues.end());
    }
  } catch (const RelReadFailure& e) {
    return fail(std::string(e.what()).empty() ? "Failed to open " + name : std::string(e.what()) + " of " + name);
  }
  if (n < 1) return fail("No rows in " + name);
  screen << ' ' << n << " rows read from " << name << " Trace " << trace << '\n';
  const int ni = static_cast<int>(n);
  // The packed solver needs 3n work words and returns n vectors of n elements. It overwrites
  // `packed`, which is not read again.
  std::vector<double> values(static_cast<std::size_t>(n)), vectors(static_cast<std::size_t>(n * n)), work(3 * static_cast<std::size_t>(n));
  int info = 0;
  // The rows of the lower triangle one after another are the upper triangle packed by columns.
  dspev_("V", "U", &ni, packed.data(), values.data(), vectors.data(), &ni, work.data(), &info);
  ksr << "SVD factorization of " << name << " DONE " << info << '\n';
  if (info != 0) return fail("The eigen decomposition of " + name + " failed");
  const std::string local = jobcontrol::FILENAMEPART(name);
  jobcontrol::ResultFile dFile(eigenName(local, "_D")), uFile(eigenName(local, "_U"));
  for (const jobcontrol::ResultFile* f : {&dFile, &uFile})
    if (!f->opened()) return fail("Failed to open " + f->path() + ": " + f->failure());
  jobcontrol::FramedRecord rec;
  rec.add(static_cast<std::int32_t>(n)).write(dFile);
  // The order in one record and all eigenvalues in a second is the form readEigenvalues checks
  // for.
  for (double v : values) rec.add(static_cast<float>(v));
  rec.write(dFile);
  for (std::int64_t k = 0; k < n; ++k) {
    // The vectors lie one after another by columns, so record k + 1 of the _U file is the
    // eigenvector of the eigenvalue at the same place in the _D file.
    for (std::int64_t i = 0; i < n; ++i) rec.add(static_cast<float>(vectors[static_cast<std::size_t>(k * n + i)]));
    rec.write(uFile);
  }
  // The first result is kept in a variable and tested last, so that the _U file is finished even
  // when finishing the _D file failed.
  const bool dWritten = jobcontrol::FINISHRESULT(job, dFile);
  return jobcontrol::FINISHRESULT(job, uFile) && dWritten;
}

}  // namespace korvane::relmat
