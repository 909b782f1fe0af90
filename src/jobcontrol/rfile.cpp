// The R-language list file writer: items and data frames written as escaped R literals.
#include "jobcontrol/rfile.h"

#include <cmath>
#include <ostream>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

namespace {

std::ostream& rfile(Job& job) { return CHANNEL(job, kRUnit); }

std::string stemOf(const Job& job) {
  return std::string(trimRight(std::string_view(job.files.OUTSTEM).substr(0, static_cast<std::size_t>(job.files.OUTSTEMLEN))));
}

// The part of the stem after its folder: the name of the list.
std::string baseOf(const std::string& stem) {
  // A backslash counts as the separator just when the stem has no "/": both "out/wheat" and
  // "out\wheat" give "wheat".
  auto cut = stem.rfind('/');
  if (cut == std::string::npos) cut = stem.rfind('\\');
  return cut == std::string::npos ? stem : stem.substr(cut + 1);
}

bool reservedWord(std::string_view s) {
  for (const char* w : {"if", "else", "repeat", "while", "function", "for", "next", "break", "TRUE", "FALSE", "NULL",
                        "Inf", "NaN", "NA", "NA_integer_", "NA_real_", "NA_character_", "in", "T", "F"})
    if (s == w) return true;
  return false;
}

bool syntacticName(std::string_view s) {
  if (s.empty() || reservedWord(s)) return false;
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!(alpha(s[0]) || s[0] == '.')) return false;
  // R reads a point followed by a digit as the start of a number, so ".5x" needs backquotes while
  // ".x" does not.
  if (s[0] == '.' && s.size() > 1 && digit(s[1])) return false;
  for (const char c : s)
    if (!(alpha(c) || digit(c) || c == '.' || c == '_')) return false;
  return true;
}

// A name as R reads it: written as it is when it is a syntactic name, else in backquotes.
std::string rName(std::string_view name) {
  if (syntacticName(name)) return std::string(name);
  std::string out = "`";
  for (const char c : name) {
    if (c == '`' || c == '\\') out.push_back('\\');
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, so below
    // 0x20, and would turn into a blank.
    out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  return out + "`";
}

}  // namespace

// A quote or backslash gets a backslash in front, so a"b\c becomes "a\"b\\c"; a tab or newline
// becomes one blank, which keeps the literal on one line.
std::string RQUOTE(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  return out + "\"";
}

std::string RNUMBER(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  return fmtE(value, 16, 8);
}

// Leaves "list(" open: the item writers end each entry with a comma, and RFILECLOSE supplies the
// last entry and the parenthesis. RFILEOPEN is -1 while the file is open and 0 after a failed
// open; the item writers do not test it.
void OPENRFILE(Job& job) {
  const std::string stem = stemOf(job);
  if (!OPENCHANNEL(job, kRUnit, stem + "_k.R", /*append=*/false)) {
    QUEUEMESSAGE(job, "Failed to open " + stem + "_k.R", kAbort);
    job.run.RFILEOPEN = 0;
    return;
  }
  job.run.RFILEOPEN = -1;
  rfile(job) << " cat (" << RQUOTE("Loading " + stem) << ")\n"
             << ' ' << rName(baseOf(stem)) << " = list(jobname = " << RQUOTE(stem) << ",\n";
}

void RTEXTITEM(Job& job, std::string_view key, std::string_view text) {
  rfile(job) << rName(key) << " = " << RQUOTE(text) << ",\n";
}

void RREALITEM(Job& job, std::string_view key, double value) {
  rfile(job) << rName(key) << " = " << RNUMBER(value) << ",\n";
}

void RINTITEM(Job& job, std::string_view key, std::int64_t value) {
  rfile(job) << rName(key) << " = " << value << ",\n";
}

// Four calls stay open for RFRAMECLOSE to end: the column function, data.frame, matrix and c. The
// job has one RROWCOUNT, so a frame must be closed before the next is opened.
void RFRAMEOPEN(Job& job, std::string_view name) {
  rfile(job) << "# Initialize data frame \n" << rName(name) << " = " << kNumericColumns << "(data.frame(matrix(c(\n";
  job.run.RROWCOUNT = 0;
}

void RFRAMEROW(Job& job, std::string_view row) {
  // The comma goes in front of every row but the first, since R rejects an empty last argument in
  // c().
  rfile(job) << (job.run.RROWCOUNT == 0 ? "" : ", ") << trimRight(row) << '\n';
  ++job.run.RROWCOUNT;
}

void RFRAMECLOSE(Job& job, const std::vector<std::string>& columnNames) {
  const std::int32_t n = job.run.RROWCOUNT;
  std::string names = "c(";
  for (std::size_t k = 0; k < columnNames.size(); ++k) {
    if (k > 0) names += ',';
    names += RQUOTE(columnNames[k]);
  }
  names += ")";
  // A frame without rows needs empty data (c() alone is NULL) and empty row names (1:0
  // would be two names).
  const std::string rows = n > 0 ? "c(1:" + std::to_string(n) + ")" : "seq_len(0)";
  // The first ")" ends c(, the last four end list, matrix, data.frame and the column function. Two
  // rows under x and y give ),2,2,byrow=T,dimnames=list(c(1:2),c("x","y"))))), so each row must
  // hold as many values as there are column names.
  rfile(job) << (n > 0 ? "" : "numeric(0)") << ")," << n << ',' << columnNames.size() << ",byrow=T,dimnames=list(" << rows << ',' << names << ")))),\n";
}

// Must come after all items: this entry has no comma, and its ")" ends the list begun by
// OPENRFILE.
void RFILECLOSE(Job& job, std::string_view text) {
  rfile(job) << " FinishAt = " << RQUOTE(trimRight(text)) << ")\n";
  CLOSECHANNEL(job, kRUnit);
  job.run.RFILEOPEN = 0;
}

}  // namespace korvane::jobcontrol
