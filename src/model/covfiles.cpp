// Covariate files: mbf(v,n) terms whose design columns are read from a file of keyed rows.
#include "model/covfiles.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <string_view>

#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"

namespace korvane::model {

using datainput::VarWord;

namespace {

// The VKIND value for which READMBF refuses a keyed file that holds data.
constexpr std::int32_t kAlphaFactor = 3;

// Splits a line into blank-, TAB- or comma-separated items.
std::vector<std::string_view> items(std::string_view line) {
  // The items are views into the caller's line and die when it is overwritten. Runs of separators
  // count as one, so "1,,2" gives two items and no empty field; a carriage return also separates,
  // which lets CR LF files through.
  std::vector<std::string_view> out;
  std::size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == ',' || line[p] == '\r'))
      ++p;
    const std::size_t start = p;
    while (p < line.size() && line[p] != ' ' && line[p] != '\t' && line[p] != ',' && line[p] != '\r')
      ++p;
    if (p > start) out.push_back(line.substr(start, p - start));
  }
  return out;
}

// A whole item read as a finite number ("nan" and "inf" would otherwise pass).
bool toNumber(std::string_view item, double& value) {
  // from_chars takes no leading plus sign, so one is dropped here. The end test below rejects
  // partly numeric items such as "12abc" or "1.5D+03".
  if (!item.empty() && item.front() == '+') item.remove_prefix(1);
  const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
  return ec == std::errc() && end == item.data() + item.size() && std::isfinite(value);
}

}  // namespace

// Turns the qualifiers into 1-based field numbers, with key 0 meaning that rows are numbered
// instead. A positive key outranks nokey, and a non-negative rfield outranks field. For example,
// key 2 with rfield 3 puts the first value in field 5; with no qualifiers the key is field 1 and
// the values start at field 2.
MBFLAYOUT MBFFIELDS(std::int32_t key, bool nokey, std::int32_t field, std::int32_t rfield,
                    std::int32_t ncols, std::int32_t skip) {
  MBFLAYOUT l;
  l.ncols = ncols;
  l.skip = skip;
  l.key = key > 0 ? key : (nokey ? 0 : 1);
  if (rfield >= 0) {
    l.first = rfield + l.key;
  } else {
    l.first = field > 0 ? field : l.key + 1;
  }
  return l;
}

// False means the file cannot be used. True with a non-empty problem means that an incomplete last
// row was dropped and the rows before it stand, so callers must look at both. Rows are stored one
// after another as the key followed by ncols values, a stride of ncols + 1. The layout must have
// first >= 1 and key no greater than the last field read; READMBF checks this beforehand.
bool READMBFROWS(const std::string& path, const MBFLAYOUT& layout, MBFROWS& out,
                 std::string& problem) {
  out = MBFROWS{};
  problem.clear();
  std::ifstream in(path);
  if (!in) {
    problem = "cannot open " + path;
    return false;
  }
  std::string line;
  std::int64_t lineNo = 0;
  for (std::int32_t k = 0; k < layout.skip; ++k, ++lineNo) {
    if (!std::getline(in, line)) {
      problem = path + " ends before its " + std::to_string(layout.skip) + " skipped lines";
      return false;
    }
  }
  const std::int32_t last = layout.first + layout.ncols - 1;  // fields read per row
  std::vector<double> fields(last);
  double prevKey = 0.0;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::int64_t rowLine = lineNo;
    std::int32_t got = 0;
    // A free-form read: a row may run over several lines; blank lines are passed over.
    for (;;) {
      for (std::string_view item : items(line)) {
        // Whatever follows the last wanted field on this line is dropped unread, so text there
        // does no harm and the next row starts on a new line.
        if (got == last) break;
        double v = 0.0;
        if (!toNumber(item, v)) {
          problem = path + " line " + std::to_string(lineNo) + ": item '" + std::string(item) +
                    "' is not a number";
          return false;
        }
        fields[got++] = v;
      }
      // The full-row test has to come first: getline would otherwise swallow the first line of the
      // next row.
      if (got == last || !std::getline(in, line)) break;
      ++lineNo;
    }
    // Without this test, blank lines at the end of the file would be reported as an incomplete
    // row.
    if (got == 0) break;  // only blank lines were left
    if (got < last) {
      problem = path + " line " + std::to_string(rowLine) + ": last row has " +
                std::to_string(got) + " of its " + std::to_string(last) + " values and is ignored";
      break;
    }
    const double key = layout.key == 0 ? static_cast<double>(out.count + 1) : fields[layout.key - 1];
    // Equal keys count as unsorted too: 1, 2, 2 sets the flag. Reading goes on and the rows stay
    // in file order.
    if (out.count > 0 && key <= prevKey) out.unsorted = true;
    prevKey = key;
    out.rows.push_back(key);
    for (std::int32_t c = 0; c < layout.ncols; ++c) out.rows.push_back(fields[layout.first - 1 + c]);
    ++out.count;
  }
  return true;
}

namespace {

// Queues the Abort with the line (qualifiers already blanked out) and writes the syntax help.
void mbfFailure(Job& job) {
  const std::string line(jobcontrol::trimRight(JOBLINE(job)));
  jobcontrol::QUEUEMESSAGE(job, "Failed to parse " + line, jobcontrol::kAbort);
  std::ostream& ksr = jobcontrol::CHANNEL(job, kKsr);
  ksr << " MBF syntax: !MBF  mbf(v,n) f  [!KEY k !NOKEY !FIELD s !RFIELD r !SKIP k]\n"
      << "     where v is a data variable, n is the number of columns, f is a filename\n"
      << line << '\n';
}

// Trace of one stored row: " E39_MBF", the key (F6.0), the values eight a line (F10.4),
// continuation lines indented by 14 blanks.
void traceRow(std::ostream& out, const double* row, std::int32_t n) {
  out << " E39_MBF" << jobcontrol::fmtF(row[0], 6, 0);
  for (std::int32_t c = 0; c < n; ++c) {
    if (c > 0 && c % 8 == 0) out << '\n' << std::string(14, ' ');
    out << jobcontrol::fmtF(row[1 + c], 10, 4);
  }
  out << '\n';
}

// Returns the 1-based entry whose name equals the text in full, or 0 when there is none.
std::int32_t exactEntry(const Job& job, std::string_view name) {
  for (std::int32_t v = 1; v <= NVARS(job); ++v)
    if (VNAME(job, v) == name) return v;
  return 0;
}

bool firstLineExists(const std::string& path, std::int32_t skip) {
  std::ifstream in(path);
  std::string line;
  // Reads skip + 1 lines, so true means that at least one line follows the skipped ones.
  for (std::int32_t k = 0; k <= skip; ++k)
    if (!std::getline(in, line)) return false;
  return true;
}

}  // namespace

void READMBF(Job& job) {
  // Qualifiers first, each blanked out of the line; !RF before !F so that !RFIELD is not
  // taken for !FIELD.
  float value = 0.0f;
  const std::int32_t ncz = jobcontrol::FINDQUALVALUE(job, "!NCZ", value);
  const std::int32_t skip = jobcontrol::FINDQUALVALUE(job, "!SKIP", value);
  const bool nokey = jobcontrol::FINDQUALVALUE(job, "!NOK", value) != 0;
  const std::int32_t key = jobcontrol::FINDQUALVALUE(job, "!KEY", value);
  const std::int32_t rf = jobcontrol::FINDQUALVALUE(job, "!RF", value);
  // MBFFIELDS takes a negative value as no relative field, so a result of 0 is turned into -1
  // here.
  const std::int32_t rfield = rf != 0 ? rf : -1;
  const std::int32_t field = jobcontrol::FINDQUALVALUE(job, "!F", value);

  // Copied after the searches above, so the blanked qualifiers cannot end up in the term or the
  // file name.
  const std::string line = JOBLINE(job);
  const std::size_t start = line.find("mbf(");
  // A missing "mbf(" carries npos over into close, so the one test below covers both failures.
  const std::size_t close = start == std::string::npos ? start : line.find(')', start);
  if (close == std::string::npos) return mbfFailure(job);
  const std::string term = line.substr(start, close - start + 1);
  // A term that already has an entry is refused rather than defined twice.
  if (exactEntry(job, term) != 0) return mbfFailure(job);

  // v is the longest text after "mbf(" that names a variable, n the number after its comma.
  std::int32_t n = std::max(ncz, 1), v = 0;
  float nreal = ncz > 0 ? static_cast<float>(ncz) : 0.0f;
  // The end p moves left from the bracket. For "mbf(Row,3)" it tries "Row,3" first, then "Row,"
  // and, on reaching the comma, sets n to 3 and tries "Row". Trying the longest text first lets
  // names that contain commas match. A number after the comma replaces the one from !NCZ; without
  // a comma, n stays at !NCZ or 1.
  for (std::size_t p = close; p > start + 4 && v == 0; --p) {
    if (line[p] == ',') {
      std::int32_t integer = 0;
      float real = 0.0f;
      datainput::PARSELITERAL(std::string_view(line).substr(p + 1, close - p - 1), integer, real);
      n = integer;
      nreal = real;
    }
    v = FINDVAR(job, std::string_view(line).substr(start + 4, p - start - 4));
  }
  if (v == 0 || n < 1) return mbfFailure(job);

  // The file name runs from the second character after ")" to the next "!" or the line's
  // last non-blank.
  std::string_view rest = std::string_view(line).substr(std::min(close + 2, line.size()));
  std::string file(jobcontrol::trimRight(rest.substr(0, rest.find('!'))));
  file.erase(0, std::min(file.find_first_not_of(' '), file.size()));
  if (file.empty()) return mbfFailure(job);
  if (job.TRACEFLAG & 1) std::cout << file << " open\n";

  const MBFLAYOUT layout = MBFFIELDS(key, nokey, field, rfield, n, skip);
  const std::int32_t last = layout.first + n - 1;
  // READMBFROWS indexes its field buffer by these numbers. A key in field 5 with three values from
  // field 1 is refused, since only fields 1 to 3 would be read.
  if (layout.key > last || layout.first < 1) return mbfFailure(job);

  MBFROWS rows;
  std::string problem;
  if (layout.key >= 1 && VKIND(job, v) == kAlphaFactor) {
    std::ifstream probe(file);
    if (!probe) return mbfFailure(job);
    // A file with no line after the skipped ones passes, and the term is then entered with zero
    // rows.
    if (firstLineExists(file, layout.skip)) {
      jobcontrol::CHANNEL(job, kKsr) << "!MBF with ALPHA key not yet implemented.\n"
                                     << "     If in order, use  !NOKEY !FIELD\n";
      return mbfFailure(job);
    }
  } else if (!READMBFROWS(file, layout, rows, problem)) {
    jobcontrol::QUEUEMESSAGE(job, problem, jobcontrol::kError);
    return mbfFailure(job);
  } else if (!problem.empty()) {
    jobcontrol::QUEUEMESSAGE(job, problem, jobcontrol::kWarning);
  }

  // With no rows nothing is taken from the workspace, and the start is just the position after the
  // part in use.
  const std::int64_t first = rows.count > 0 ? jobcontrol::TAKERWORK(job, rows.rows.size())
                                            : job.work.RWUSED + 1;
  // A start of 0 ends the call before the term is appended, so no entry refers to rows that were
  // not stored.
  if (first == 0) return;
  std::copy(rows.rows.begin(), rows.rows.end(), job.work.RPTR(first));
  const std::int32_t e = APPENDVAR(job, 7, n, VWORD(job, v, VarWord::kColumn), 0, nreal, term);
  // For this entry the kDate word holds the workspace position of the first row and kMissing the
  // number of rows; row r starts (r - 1) * (n + 1) reals further on.
  VWORD(job, e, VarWord::kDate) = static_cast<std::int32_t>(first);
  VWORD(job, e, VarWord::kMissing) = static_cast<std::int32_t>(rows.count);
  VWORD(job, e, VarWord::kPrune) = 0;

  std::string report = " " + term + " basis function values read from columns " +
                       std::to_string(layout.first) + " to " + std::to_string(last) + " of " + file +
                       "\n" + jobcontrol::fmtI(rows.count, 10) + " rows\n";
  if (rows.unsorted) report += "MBF records need to be sorted!\n";
  if (job.TRACEFLAG & 1) {
    std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
    if (rows.count > 0) traceRow(list, rows.rows.data(), n);
    // Traces the last row, and the count test keeps a single row from being listed twice.
    if (rows.count > 1) traceRow(list, rows.rows.data() + (rows.count - 1) * (n + 1), n);
    list << report;
  }
  jobcontrol::CHANNEL(job, kKsr) << report;
}

}  // namespace korvane::model
