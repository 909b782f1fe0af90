// The data summary after reading (means, ranges, missing counts, level counts) and the
// binary and comma-separated copies of the stored records.
#include "datainput/summary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "datainput/levels.h"
#include "datainput/vartable.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/framedrecord.h"
#include "jobcontrol/job.h"

namespace korvane::datainput {

using jobcontrol::fmtF;
using jobcontrol::fmtI;

namespace {

// Accumulated statistics of one data column, differences taken from its first value.
struct ColumnStats {
  std::int64_t missing = 0, zero = 0, n = 0;
  double shift = 0;  // S: the first non-missing value
  double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  // Extremes are kept as differences from shift, so both need shift added back. With no values
  // they keep these starting limits, so n must be tested before they are used.
  double dmin = 1e10, dmax = -1e10;
  std::array<std::int64_t, 10> cells{};
};

// One pass over the records for a single column. `field` counts from 1 and DATAARRAY holds whole
// records one after another: with DATAROWS 5, field 2 of the fourth record is element 3 * 5 + 1 =
// 16.
ColumnStats accumulate(const Job& job, std::int32_t field) {
  const DATASTATE& d = job.data;
  ColumnStats c;
  const std::size_t rows = static_cast<std::size_t>(d.DATAROWS);
  for (std::int32_t r = 0; r < d.NRECORDS; ++r) {
    const float value = d.DATAARRAY[static_cast<std::size_t>(r) * rows + static_cast<std::size_t>(field - 1)];
    if (value == MISSINGVALUE) {
      ++c.missing;
      continue;
    }
    // The first value becomes the origin, so its own difference is 0. Summing powers of
    // differences keeps precision when the values are large but close together.
    if (c.n++ == 0) c.shift = value;
    if (value == 0.0f) ++c.zero;
    const double x = static_cast<double>(value) - c.shift;
    c.dmin = std::min(c.dmin, x);
    c.dmax = std::max(c.dmax, x);
    c.s1 += x;
    c.s2 += x * x;
    c.s3 += x * x * x;
    c.s4 += x * x * x * x;
    // Counts use the raw value cut to a whole number, not the shifted one: 3.7 goes into cells[2],
    // while 0.9 and 11 are not counted.
    const double k = std::trunc(static_cast<double>(value));
    if (k >= 1 && k <= 10) ++c.cells[static_cast<std::size_t>(k) - 1];
  }
  return c;
}

// When a field has several columns, the column index overwrites characters 9 to 12 of the padded
// name, so a long name loses its end but the table stays aligned.
std::string nameColumn(const VARREC& v, std::int32_t index, std::int32_t fields) {
  std::string name = jobcontrol::padText(v.NAME, 12);
  if (fields >= 2) name.replace(8, 4, fmtI(index, 4));
  return name;
}

struct Layout {
  bool wide;
  int levels, missing, zero;
};

std::string counts(const Layout& l, std::int64_t levels, const ColumnStats& c) {
  return fmtI(levels, l.levels) + fmtI(c.missing, l.missing) + fmtI(c.zero, l.zero);
}

// Settles the final level count before printing, since the row shows it and the VARTABLE entry
// keeps it. The declared count is raised to the highest code found, then an alphanumeric or
// pedigree factor takes the count of its own table instead.
void factorRow(Job& job, const Layout& l, VARREC& v, const std::string& name, const ColumnStats& c,
               std::ostream& out) {
  const double lo = c.shift + c.dmin, hi = c.shift + c.dmax;
  const std::int64_t x = c.n > 0 ? levelOf(hi) : 0;
  std::int64_t levels = std::max<std::int64_t>(v.word(VarWord::kLevels), x);
  if (v.word(VarWord::kKind) == kAlphaFactor && v.word(VarWord::kTable) > 0)
    levels = job.data.CLMAP[v.word(VarWord::kTable) - 1].word(ClmapWord::kCount);
  // A pedigree factor has a level for every identifier of the pedigree (its matrix's order).
  if (v.word(VarWord::kKind) == kPedFactor && job.relmat.NRELMAT >= 1)
    levels = relmat::field(job.relmat.entry(relmat::kPedigreeEntry), relmat::kOrder);
  // Pruning can only lower the count, to the highest code present; a column with no values has x =
  // 0 and ends with no levels.
  if (v.word(VarWord::kPrune) == 1) levels = std::min(levels, x);
  v.word(VarWord::kLevels) = static_cast<std::int32_t>(levels);
  out << name << counts(l, levels, c) << fmtI(c.n > 0 ? std::llround(lo) : 0, 9)
      << fmtI(c.n > 0 ? std::llround(hi) : 0, 9);
  // Only ten cells are accumulated, so counts per level are shown for at most ten levels. They
  // stop at the highest code present, leaving out empty levels above it.
  if (levels <= 10) {
    const std::int64_t shown = std::min<std::int64_t>(x, 10);
    for (std::int64_t k = 1; k <= shown; ++k) {
      if (l.wide && k == 1) out << fmtI(c.cells[0], 9);
      else out << (k == 1 || (l.wide && k == 2) ? "  " : "") << ' ' << c.cells[k - 1];
    }
  }
  out << '\n';
}

void variateRow(const Layout& l, VARREC& v, const std::string& name, const ColumnStats& c, int& lastDecimals,
                std::ostream& out) {
  out << name << counts(l, v.word(VarWord::kLevels), c);
  // One value has no spread, so zeros are printed with the decimals of the previous variate row (2
  // if there was none), and the entry's statistics are left as they were.
  if (c.n <= 1) {
    const int dec = lastDecimals < 0 ? 2 : lastDecimals;
    out << fmtF(0, 9, dec) << fmtF(0, 9, dec) << fmtF(0, 9, dec) << '\n';
    return;
  }
  const double n = static_cast<double>(c.n);
  const double md = c.s1 / n;
  const double mean = c.shift + md;
  // The sums are of differences, so only the mean needs the shift back. For 10, 12, 14 the shift
  // is 10, s1 = 6, s2 = 20 and md = 2, giving mean 12 and variance (20 - 12) / 2 = 4.
  const double variance = (c.s2 - c.s1 * md) / (n - 1);
  double sd = 0, skew = 0, kurt = 0;
  // Skewness and kurtosis divide by powers of sd, so a nearly constant column or one with fewer
  // than five values keeps sd = 0, which also suppresses these columns below.
  if (variance > 1e-6 && c.n > 4) {
    sd = std::sqrt(variance);
    const double m3 = c.s3 / n - 3 * md * c.s2 / n + 2 * md * md * md;
    skew = m3 / (sd * sd * sd) * std::sqrt(n * (n - 1)) / (n - 2);
    // Nested form of the fourth central moment, expanded in the shifted sums; subtracting 3 below
    // makes the kurtosis of a normal distribution about 0.
    const double m4 = (c.s4 - md * (4 * c.s3 - md * (6 * c.s2 - 3 * md * c.s1))) / n;
    kurt = m4 / (variance * variance) - 3;
  }
  v.word(VarWord::kMissing) = static_cast<std::int32_t>(c.missing);
  v.real(VarWord::kMean) = static_cast<float>(mean);
  v.real(VarWord::kMinimum) = static_cast<float>(c.shift + c.dmin);
  v.real(VarWord::kMaximum) = static_cast<float>(c.shift + c.dmax);
  // Decimals follow the spread: sd 620 prints none, 12.4 prints two and 0.3 prints five. An sd of
  // 0 means it was not computed and also gets two.
  const int dec = sd > 500 ? 0 : ((sd > 1 || sd == 0) ? 2 : 5);
  lastDecimals = dec;
  out << fmtF(c.shift + c.dmin, 9, dec) << fmtF(c.shift + c.dmax, 9, dec) << fmtF(mean, 9, dec);
  if (sd != 0) {
    out << fmtF(sd, 9, dec) << fmtF(skew, 7, 2) << fmtF(kurt, 7, 2);
    v.real(VarWord::kStdDev) = static_cast<float>(sd);
  }
  out << '\n';
}

}  // namespace

std::string CSVNUMBER(float value) {
  if (value == MISSINGVALUE) return "*";
  if (value == 0.0f) return "0";
  if (value == 1.0f) return "1";
  const double v = value;
  char buf[64];
  if (std::fabs(v) > 1e7) {
    std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(v));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.6e", v);  // seven significant digits
  const double rounded = std::strtod(buf, nullptr);
  const double magnitude = std::fabs(rounded);
  if (magnitude >= 0.1 && magnitude <= 9999999.0) {
    const int exponent = static_cast<int>(std::floor(std::log10(magnitude)));
    // Decimals are chosen to leave seven significant digits: 12.5 has exponent 1, is printed as
    // 12.50000 and is trimmed to 12.5.
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, 6 - exponent), rounded);
    std::string text = buf;
    // Without a decimal point the zeros belong to the integer, so 1234560 must not be trimmed.
    if (text.find('.') != std::string::npos) {
      text.erase(text.find_last_not_of('0') + 1);
      if (text.back() == '.') text.pop_back();
    }
    return text;
  }
  return std::string(jobcontrol::trimRight(jobcontrol::fmtE(v, 20, 7)).substr(
      jobcontrol::fmtE(v, 20, 7).find_first_not_of(' ')));
}

void PRINTRECORD(Job& job, const float* rec) {
  DATASTATE& d = job.data;
  if (!d.PRNTFILE) return;
  std::string& line = d.PRINTLINE;
  // The line is built in a buffer kept in the job and reused from record to record, so it has to
  // be emptied first.
  line.clear();
  for (std::int32_t k = 0; k < d.NFIELDS; ++k) {
    line += CSVNUMBER(rec[k]);
    line += k + 1 < d.NFIELDS ? ',' : ' ';
  }
  line += '\n';
  *d.PRNTFILE << line;
}

void SAVERECORD(Job& job, const float* rec) {
  DATASTATE& d = job.data;
  if (!d.SAVEFILE) return;
  // The length is in bytes, four for each float.
  jobcontrol::WRITEFRAMEDRECORD(*d.SAVEFILE, rec, 4 * d.NFIELDS);
}

void DATASUMMARY(Job& job) {
  DATASTATE& d = job.data;
  // With fewer than two records nothing is printed and no VARTABLE entry is updated, including the
  // factor level counts.
  if (d.NRECORDS < 2) return;
  std::ostream& out = jobcontrol::CHANNEL(job, kKsr);
  const bool wide = d.NRECORDS >= 10000;
  const Layout layout = wide ? Layout{true, 7, 8, 8} : Layout{false, 5, 5, 5};
  out << "\n Summary of " << d.NRECORDS << " data records\n\n";
  out << (wide ? " Variable     Levels   NMiss   NZero      Min      Max    Distribution or Mn SD Sk Kt \n"
               : " Variable   Levels Miss Zero      Min      Max    Distribution or Mn SD Sk Kt \n");
  int lastDecimals = -1;
  std::int32_t field = 0;
  for (std::int32_t e = 1; e <= d.NVARS; ++e) {
    VARREC& v = VAR(job, e);
    if (v.word(VarWord::kKind) >= kBuiltin) break;
    // A group takes one row per column, its level word being the number of columns; any other
    // entry takes one.
    const std::int32_t fields = v.word(VarWord::kKind) == kGroup ? std::max(v.word(VarWord::kLevels), 0) : 1;
    for (std::int32_t k = 1; k <= fields; ++k) {
      ++field;
      // `field` runs across all entries and stops the table once the stored fields are used up.
      if (field > d.NFIELDS) return;
      const ColumnStats c = accumulate(job, v.word(VarWord::kColumn) + k - 1);
      const std::string name = std::string(" ").append(nameColumn(v, k, fields));
      if (v.word(VarWord::kKind) != kGroup && v.word(VarWord::kLevels) >= 2)
        factorRow(job, layout, v, name, c, out);
      else
        variateRow(layout, v, name, c, lastDecimals, out);
    }
  }
}

}  // namespace korvane::datainput
