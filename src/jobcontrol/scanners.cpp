// Number and value-list scanners over the current command line, the shared number grammar
// of every parser.
#include "jobcontrol/scanners.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"

namespace korvane::jobcontrol {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void blankRange(LINESTATE& line, int from, int to) {
  for (int k = std::max(from, 1); k <= std::min(to, kJobLineWidth); ++k) line.JOBLINE[k - 1] = ' ';
}

// An empty range (from > to) counts as blank, so a "," in the last position of a line still
// continues a value list.
bool blankFrom(const LINESTATE& line, int from, int to) {
  for (int k = from; k <= to; ++k)
    if (line.at(k) != ' ') return false;
  return true;
}

// End position after the character at `stop` ended a number: "!" and "," are left for the
// caller, and so is a "*" in front of them.
int endPosition(const LINESTATE& line, int stop) {
  int e = std::min(stop, kJobLineWidth);
  if (line.at(e) == '!' || line.at(e) == ',') {
    --e;
    if (line.at(e) == '*') --e;
  }
  return e;
}

}  // namespace

// Works in two passes over one index: the first skips keyword text up to a possible number, the
// second reads sign, digits and point. Both leave through finish, which sets pos and does the
// blanking. For "!SKIP 3" from position 1, the "!" and the letters are skipped, the blank ends the
// first pass, and the second returns 3.
std::int32_t NEXTNUMBER(Job& job, int& pos, float& real, std::int32_t deflt, std::int32_t blank) {
  LINESTATE& line = job.line;
  const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
  const int start = pos;
  int i = (line.at(pos) == '!') ? pos + 1 : pos;

  auto finish = [&](int end, std::int32_t result) {
    if (blank & 1) blankRange(line, start, end);
    pos = end;
    return result;
  };

  // Before the number: keyword letters and other characters are skipped; a blank after
  // skipped text leads to the number itself with nothing read yet. Reaching the scan bound
  // here ends the search with the real output unchanged.
  bool skipped = false;
  for (;; ++i) {
    if (i >= len) return finish(std::min(i, kJobLineWidth), deflt);
    const char c = line.at(i);
    if (c == ' ') {
      if (skipped) break;
      continue;
    }
    if (c == ',' || c == '!') return finish(endPosition(line, i), deflt);
    // The end is set before the "*", so the star itself is neither consumed nor blanked.
    if (c == '*') {
      real = static_cast<float>(MISSINGVALUE8);
      return finish(i - 1, 0);
    }
    if (isDigit(c) || c == '.' || c == '+' || c == '-') break;
    skipped = true;
  }

  float sign = 1.0f;
  std::int64_t digits = 0;
  int decimals = -1;  // -1: no decimal point yet
  bool read = false;
  for (; i <= len; ++i) {
    const char c = line.at(i);
    // Blanks may stand between sign and digits: "- 5" reads as -5. A "+" does not undo an earlier
    // "-".
    if (!read) {
      if (c == ' ' || c == '+') continue;
      if (c == '-') {
        sign = -1.0f;
        continue;
      }
      if (c == '*') {
        real = static_cast<float>(MISSINGVALUE8);
        return finish(i - 1, 0);
      }
      if (c == ',' || c == '!') return finish(endPosition(line, i), deflt);
      // The name runs to the next blank. Without a FINDVARIABLE routine the number is 0, and deflt
      // is not used here.
      if (c > '9') {  // a variable name stands for its number
        int j = i;
        while (j <= len && line.at(j) != ' ') ++j;
        const std::string name = line.JOBLINE.substr(i - 1, j - i);
        const std::int32_t number = job.routines.FINDVARIABLE ? job.routines.FINDVARIABLE(job, name) : 0;
        real = static_cast<float>(number);
        return finish(std::min(j, kJobLineWidth), number);
      }
    }
    if (isDigit(c)) {
      // Keeps the sum within 64 bits: below 2^58 (about 2.9e17), one more digit gives at most
      // about 2.9e18. Decimals past this point are dropped without being counted, so the scale
      // stays right.
      if (digits < (std::int64_t{1} << 58)) {
        digits = digits * 10 + (c - '0');
        if (decimals >= 0) ++decimals;
      }
      read = true;
    } else if (c == '.') {
      decimals = 0;  // a second point starts the decimals again
      read = true;
    } else {
      if ((c == '+' || c == '-') && digits != 0) {
        const std::string text = "Invalid qualifier argument: " + line.JOBLINE.substr(start - 1, i - start + 1);
        QUEUEMESSAGE(job, text, kWarning);
      }
      break;
    }
  }
  // Reached when the line ran out or a character such as "(" came before any digit or point;
  // unlike the earlier default exits, this one also sets the real output.
  if (!read) {
    real = static_cast<float>(deflt);
    return finish(endPosition(line, i), deflt);
  }

  // The digits were gathered as one integer, so "1.25" is 125 with two decimals, giving 125 / 100.
  // Clamping before the cast matters because converting an out-of-range real to int32 is
  // undefined; -2.7 gives -2.
  real = sign * static_cast<float>(digits) / std::pow(10.0f, static_cast<float>(std::max(decimals, 0)));
  const double whole = std::clamp(std::trunc(static_cast<double>(real)), double{INT32_MIN}, double{INT32_MAX});
  const auto value = static_cast<std::int32_t>(whole);
  const char stop = line.at(i);
  int end = endPosition(line, i);
  // These separators are left in the line for the caller: "3:7" returns 3 with pos on the "3".
  if (i <= len && (stop == ':' || stop == '=' || stop == '~')) end = i - 1;
  return finish(end, value);
}

// The match can be the start of a longer word: "!SKI" also finds "!SKIP 3" and gives 3. A
// qualifier without a number counts as 1.
std::int32_t FINDQUALVALUE(Job& job, std::string_view text, float& real) {
  const auto k = job.line.JOBLINE.find(text);
  if (text.empty() || k == std::string::npos) {
    real = 0;
    return 0;
  }
  int pos = static_cast<int>(k) + 1;
  return NEXTNUMBER(job, pos, real, 1, 1);
}

namespace {

// The state of one value-list scan.
struct ListScan {
  // Operators do nothing when they are met; READVALUELIST sets a flag, and take applies it once
  // the next number arrives.
  Job& job;
  std::vector<double>& values;
  std::size_t maxCount;
  std::ptrdiff_t groupOpen = -1;             // first value of an open "{" group
  std::ptrdiff_t groupFirst = -1;            // first value of the closed group
  bool star = false, slash = false;
  bool range = false;
  std::size_t countAtColon = 0;
  bool overflow = false;

  bool append(double v) {
    // The flag lets the caller tell a full list from a malformed number. READVALUELIST asks for a
    // number just while there is room, so this is reached from a range or a repeat.
    if (values.size() >= maxCount) return overflow = true, false;
    values.push_back(v);
    return true;
  }

  // Applies the rules that follow a number; false when the maximum would be passed.
  bool take(double v) {
    if (range) {
      range = false;
      // For "1 3:9" the step is 3 - 1 = 2, which adds 5 and 7 and then the end value 9; "4:7" has
      // one value before the colon and steps by 1. The margin of 0.001 keeps rounding in x from
      // adding the end value twice.
      const double step = countAtColon >= 2 ? values[countAtColon - 1] - values[countAtColon - 2] : 1.0;
      for (double x = values.back() + step; x < v - 0.001; x += step)
        if (!append(x)) return false;
      return append(v);
    }
    // For "{1 2}/4" the 4 divides both values, giving 0.25 and 0.5, and is not appended itself. In
    // "{1 2} 5" no operator is pending, so 5 joins the list.
    if (groupFirst >= 0) {
      const bool scale = star || (slash && v != 0.0);
      for (auto k = static_cast<std::size_t>(groupFirst); scale && k < values.size(); ++k)
        values[k] = star ? values[k] * v : values[k] / v;
      groupFirst = -1;
      const bool appendIt = !scale;
      star = slash = false;
      return appendIt ? append(v) : true;
    }
    // In "3*0.5" the 3 was already stored as a value; it is taken off again and 0.5 is appended
    // three times.
    if (star && !values.empty()) {
      star = false;
      const double count = values.back();
      values.pop_back();
      for (int k = 1; k <= count; ++k)
        if (!append(v)) return false;
      return true;
    }
    return append(v);
  }
};

void listFault(Job& job, int at, bool overflow) {
  const LINESTATE& line = job.line;
  std::string text = "Failed to parse line: ";
  text += trimRight(line.JOBLINE.substr(0, 10));
  text += "...";
  text += line.JOBLINE.substr(std::clamp(at, 1, kJobLineWidth) - 1, 13);
  QUEUEMESSAGE(job, text, kError);
  if (overflow) QUEUEMESSAGE(job, "Too many values in the list.", kAbort);
}

}  // namespace

std::int32_t READVALUELIST(Job& job, int& pos, std::vector<double>& values, std::int32_t maxCount) {
  values.clear();
  ListScan scan{job, values, static_cast<std::size_t>(std::max(maxCount, 0))};
  int i = pos;
  while (values.size() < scan.maxCount) {
    const LINESTATE& line = job.line;
    // Taken anew on each turn, since a continuation replaces the line and its length.
    const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
    if (i > len) break;
    const char c = line.at(i);
    if (c == ' ') {
      if (blankFrom(line, i, len)) break;
      ++i;
    } else if (c == ',') {
      if (!blankFrom(line, i + 1, len)) {
        ++i;
        continue;
      }
      NEXTJOBLINE(job, kCommandFile);
      // A nonzero job status after the read ends the list with the values gathered so far.
      if (job.JOBSTATUS != 0) break;
      i = 1;
    } else if (c == '!') {
      break;
    } else if (c == ':') {
      if (!values.empty()) scan.range = true, scan.countAtColon = values.size();
      ++i;
    } else if (c == '{') {
      scan.groupOpen = static_cast<std::ptrdiff_t>(values.size());
      ++i;
    } else if (c == '}') {
      if (scan.groupOpen < 0) {
        listFault(job, i, false);
        values.clear();
        return 0;
      }
      scan.groupFirst = scan.groupOpen;
      scan.groupOpen = -1;
      ++i;
    } else if (c == '/') {
      scan.slash = true;
      ++i;
    } else if (c == '*') {
      scan.star = true;
      ++i;
    } else if (c == '+' || c == '-' || c == '.' || isDigit(c)) {
      int j = i + 1;
      while (j <= len && (isDigit(line.at(j)) || line.at(j) == '.')) ++j;
      // The token takes a sign just in front, so "1-2" is two numbers, 1 and -2. strtod must use
      // all of it: a lone "-" or "1.2.3" is a fault.
      const std::string token = line.JOBLINE.substr(i - 1, j - i);
      char* end = nullptr;
      const double v = std::strtod(token.c_str(), &end);
      if (end != token.c_str() + token.size() || !scan.take(v)) {
        listFault(job, i, scan.overflow);
        values.clear();
        return 0;
      }
      // Ends on the last character of the last number read; a list without numbers leaves pos as
      // it came.
      pos = j - 1;
      i = j;
    } else if (c > '9') {
      // A letter ends the list. This test must follow those for ":", "{" and "}", which also lie
      // above "9" in ASCII.
      break;
    } else {
      ++i;
    }
  }
  return static_cast<std::int32_t>(values.size());
}

std::int32_t PARSEDIGITS(std::string_view text) {
  std::int64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) break;
    // Holding the value at INT32_MAX on each digit keeps the next product well within 64 bits,
    // however long the digits run.
    value = std::min<std::int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t TAKELINEFLAG(Job& job, std::string_view text) {
  const auto k = job.line.JOBLINE.find(text);
  if (text.empty() || k == std::string::npos) return 0;
  // Blanks to the next blank, beyond the matched text: "!SK" found in "!SKIP 3" clears "!SKIP" and
  // leaves the 3.
  for (auto j = k; j < job.line.JOBLINE.size() && job.line.JOBLINE[j] != ' '; ++j) job.line.JOBLINE[j] = ' ';
  return 1;
}

}  // namespace korvane::jobcontrol
