// Lines of a text data file as the reader takes them: long records cut between fields,
// comments and blank lines skipped, and "!INCLUDE" files read in place of their line.
#include "datainput/datalines.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::datainput {

using jobcontrol::CHANNEL;
using jobcontrol::trimRight;

namespace {

constexpr int kCarryWidth = 200;

// Included files followed one after another before the reader is back in the data file.
constexpr std::size_t kMaxIncludeChain = 16;

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Reads the next record of the channel into RECORDREST; false at the end or on an error.
bool readRecord(Job& job, std::int32_t channel) {
  DATASTATE& d = job.data;
  std::istream* in = jobcontrol::INPUT(job, channel);
  if (in == nullptr || !std::getline(*in, d.RECORDREST)) return false;
  if (!d.RECORDREST.empty() && d.RECORDREST.back() == '\r') d.RECORDREST.pop_back();
  d.RECORDOPEN = true;
  ++(channel == d.DATAUNITS[1] ? d.INCLUDERECORD : d.DATARECORD);
  return true;
}

// Start (0-based) of the tail of a full piece that must go to the next piece so that no
// field is cut; npos when nothing is carried.
std::size_t tailStart(const std::string& piece) {
  const std::size_t n = piece.size();
  std::size_t q = piece.find_last_of("\"'");
  if (q != std::string::npos && q == n - 1) q = q == 0 ? std::string::npos : piece.rfind(piece[q], q - 1);
  if (q != std::string::npos) {
    if (q > 0 && isSeparator(piece[q - 1])) return q;          // an opening quote
    if (q + 1 < n && (piece[q + 1] == ',' || piece[q + 1] == ' ')) return q + 2;  // a closing one
  }
  if (isSeparator(piece[n - 1])) return std::string::npos;
  const std::size_t sep = piece.find_last_of(", \t");
  if (sep == std::string::npos || sep + 1 < 2551) return std::string::npos;
  return sep + 1;
}

// An item that the piece boundary cuts and that is too long to be carried into the next
// piece would be read as several items, each a value of its own: it is refused.
void itemTooLong(Job& job, std::size_t start) {
  DATASTATE& d = job.data;
  const std::size_t from = start == std::string::npos ? d.DATALINE.find_last_of(", \t") + 1 : start;
  jobcontrol::QUEUEMESSAGE(job, "Data item longer than " + std::to_string(kCarryWidth) + " characters: " +
                                    d.DATALINE.substr(from, 24) + "...", jobcontrol::kAbort);
  jobcontrol::QUEUEMESSAGE(job, "in " + DATALINEPLACE(job), jobcontrol::kAbort);
}

// Cuts the tail of a full piece into DATACARRY and marks the record as continuing.
void pieceBoundary(Job& job) {
  DATASTATE& d = job.data;
  d.DATACARRY.clear();
  d.INCLUDEFLAG = -1;
  std::string& line = d.DATALINE;
  const auto tab = line.rfind('\t');
  if (tab != std::string::npos) line[tab] = ' ';
  const bool cut = !isSeparator(line.back()) && !d.RECORDREST.empty() && !isSeparator(d.RECORDREST.front());
  const std::size_t start = tailStart(line);
  if (start == std::string::npos || start >= line.size() || line.size() - start > kCarryWidth) {
    if (cut) itemTooLong(job, start);
    return;
  }
  d.DATACARRY = line.substr(start);
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(), ' ');
}

// 0: not an include word; 1: "INCLUDE" (either case) after an optional "!"; -1: a line
// beginning "!" that departs from it at the fifth letter or later.
int includeWord(const std::string& line) {
  const std::size_t from = line[0] == '!' ? 1 : 0;
  static constexpr char kWord[] = "INCLUDE";
  for (std::size_t k = 0; k < 7; ++k) {
    const char c = from + k < line.size() ? line[from + k] : ' ';
    if (std::toupper(static_cast<unsigned char>(c)) != kWord[k]) return (k >= 4 && from == 1) ? -1 : 0;
  }
  return 1;
}

// "!SKI" with its number: the count of lines to skip; both are blanked from the line.
std::int32_t skipCount(std::string& line) {
  const auto k = line.find("!SKI");
  if (k == std::string::npos) return 0;
  std::size_t p = k + 1;
  while (p < line.size() && std::isalpha(static_cast<unsigned char>(line[p]))) ++p;
  while (p < line.size() && line[p] == ' ') ++p;
  std::size_t end = p;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  const std::int32_t n = end > p ? std::stoi(line.substr(p, std::min<std::size_t>(end - p, 9))) : 1;
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(k), line.begin() + static_cast<std::ptrdiff_t>(end), ' ');
  return n;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// An include line that would read the data file or a file of the current chain again, or
// lengthen the chain past its limit, would repeat the same lines without end: it is
// refused with an Abort.
bool includeAllowed(Job& job, const std::string& name) {
  DATASTATE& d = job.data;
  const bool repeats = sameFile(name, d.DATAFILENAME) ||
                       std::any_of(d.INCLUDECHAIN.begin(), d.INCLUDECHAIN.end(),
                                   [&](const std::string& f) { return sameFile(name, f); });
  if (!repeats && d.INCLUDECHAIN.size() < kMaxIncludeChain) return true;
  if (repeats)
    jobcontrol::QUEUEMESSAGE(job, "!INCLUDE would read a file again: " + name, jobcontrol::kAbort);
  else
    jobcontrol::QUEUEMESSAGE(job, "!INCLUDE passes " + std::to_string(kMaxIncludeChain) + " chained files: " + name,
                             jobcontrol::kAbort);
  jobcontrol::QUEUEMESSAGE(job, "in " + DATALINEPLACE(job), jobcontrol::kAbort);
  return false;
}

// Opens the file of an include line on the include channel; false (after a message) when
// it cannot be opened or may not be read.
bool openInclude(Job& job, std::int32_t& channel) {
  DATASTATE& d = job.data;
  const std::int32_t unit = d.DATAUNITS[1];
  std::string line = d.DATALINE;
  const std::int32_t skip = skipCount(line);
  const std::size_t from = line[0] == '!' ? 8 : 7;
  std::string name = from < line.size() ? line.substr(from, 101) : std::string();
  name = std::string(trimRight(name));
  name.erase(0, std::min(name.size(), name.find_first_not_of(' ')));
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
    name = name.substr(1, name.size() - 2);
  if (!includeAllowed(job, name)) return false;
  jobcontrol::CLOSEINPUT(job, unit);
  channel = unit;
  d.INCLUDECHAIN.push_back(name);
  d.INCLUDEFILENAME = name;
  d.INCLUDERECORD = 0;
  if (name.empty() || !jobcontrol::OPENINPUT(job, unit, name)) {
    CHANNEL(job, kKsr) << " Failed to open included data file " << name << '\n';
    jobcontrol::QUEUEMESSAGE(job, "Failed to open included data file " + name, jobcontrol::kAbort);
    channel = d.DATAUNITS[0];
    return false;
  }
  CHANNEL(job, kKsr) << " Including data from " << name << " after skipping " << skip << " line(s).\n";
  std::string discard;
  std::istream* in = jobcontrol::INPUT(job, unit);
  for (std::int32_t k = 0; k < skip && std::getline(*in, discard); ++k) ++d.INCLUDERECORD;
  return true;
}

}  // namespace

std::string DATALINEPLACE(const Job& job) {
  const DATASTATE& d = job.data;
  return "line " + std::to_string(d.LINEINCLUDED ? d.INCLUDERECORD : d.DATARECORD) + " of " +
         (d.LINEINCLUDED ? d.INCLUDEFILENAME : d.DATAFILENAME);
}

void INCLUDEDATA(Job& job, std::int32_t& channel, std::int32_t special) {
  DATASTATE& d = job.data;
  for (;;) {
    std::size_t b = 0;
    d.DATALINE.clear();
    if (d.INCLUDEFLAG != 0) {
      d.INCLUDEFLAG = 0;
      d.DATALINE = std::string(trimRight(d.DATACARRY));
      b = d.DATALINE.size();
    }
    d.LINEINCLUDED = channel == d.DATAUNITS[1];
    if (!d.RECORDOPEN && !readRecord(job, channel)) {
      if (channel == d.DATAUNITS[1]) {
        jobcontrol::CLOSEINPUT(job, channel);
        channel = d.DATAUNITS[0];
        d.INCLUDECHAIN.clear();
        continue;
      }
      job.JOBSTATUS = -1;
      return;
    }
    const std::size_t space = kDataPiece - b;
    if (d.RECORDREST.size() <= space) {
      d.DATALINE += d.RECORDREST;
      d.RECORDREST.clear();
      d.RECORDOPEN = false;
    } else {
      d.DATALINE.append(d.RECORDREST, 0, space);
      d.RECORDREST.erase(0, space);
      pieceBoundary(job);
      if (job.JOBSTATUS > 0) return;
    }
    d.DATALINELEN = static_cast<std::int32_t>(d.DATALINE.size()) + 1;
    if (special == 0) {
      const auto hash = d.DATALINE.find('#');
      if (hash != std::string::npos) {
        std::fill(d.DATALINE.begin() + static_cast<std::ptrdiff_t>(hash), d.DATALINE.end(), ' ');
        d.DATALINELEN = static_cast<std::int32_t>(hash) + 1;
      }
    }
    if (trimRight(d.DATALINE).empty()) continue;
    const char first = d.DATALINE[0];
    if (special >= 0 && (first == '!' || first == 'I' || first == 'i')) {
      const int include = includeWord(d.DATALINE);
      if (include == 1) {
        if (!openInclude(job, channel)) return;
        continue;
      }
      if (include == -1)
        jobcontrol::QUEUEMESSAGE(job, "Data line beginning \"" + d.DATALINE.substr(0, 8) +
                                          "\" not taken as !INCLUDE statement.", jobcontrol::kWarning);
    }
    if (first == ',' || first == ';' || first == '\t') {
      d.DATALINE.insert(0, 1, '*');
      ++d.DATALINELEN;
    }
    return;
  }
}

}  // namespace korvane::datainput
