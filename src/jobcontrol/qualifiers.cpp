// The qualifier table: "!" words parsed into their three-letter codes and values, and the
// listing of the qualifiers in force.
#include "jobcontrol/qualifiers.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/preprocessor.h"
#include "jobcontrol/scanners.h"

namespace korvane::jobcontrol {

static_assert(QUALTABLE.size() == 4 * kQualEntries);


namespace {

std::string codeOf(std::string_view code) {
  std::string c(code.substr(0, 3));
  c.resize(3, ' ');
  return c;
}

char kindOf(int entry) { return QUALTABLE[static_cast<std::size_t>(4 * entry - 1)]; }

void unknownQualifier(Job& job, const std::string& code) {
  QUEUEMESSAGE(job, "Unknown QUALIFIER " + code + " ignored in line: " + job.line.JOBLINE.substr(0, 60), kWarning);
}

// The keyword that starts at `scan` with the word after it that the number scanner would
// read as a variable name (empty when a number, "*", "!", "," or nothing follows instead).
std::string nameArgument(const LINESTATE& line, int scan) {
  const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
  int i = scan;
  while (i < len && std::string_view(" ,!*+-.0123456789").find(line.at(i)) == std::string_view::npos) ++i;
  if (i >= len || line.at(i) != ' ') return {};
  while (i < len && (line.at(i) == ' ' || line.at(i) == '+' || line.at(i) == '-')) ++i;
  if (i >= len || line.at(i) <= '9') return {};
  int end = i;
  while (end < len && line.at(end) != ' ') ++end;
  return line.JOBLINE.substr(scan - 1, end - scan);
}

// A qualifier's number read through a variable name; a name that is no variable reads as 0,
// which would quietly change the qualifier's meaning (!MAXIT abc: no iterations at all).
std::int32_t qualifierNumber(Job& job, int scan, float& real) {
  const std::string written = nameArgument(job.line, scan);
  int pos = scan;
  const std::int32_t value = QUALNUMBER(job, pos, real, 1, 1);
  if (!written.empty() && value == 0)
    QUEUEMESSAGE(job, "Invalid qualifier argument: !" + written + " (no such variable; read as 0)", kWarning);
  return value;
}

// The percent rule of ARL: fractions are percentages, small and large numbers are bounded.
std::int32_t percentRule(float r) {
  if (r < 0.1f) return 75;
  if (r < 0.9999f) return static_cast<std::int32_t>(100.0f * r);
  if (r < 10.0f) return 75;
  if (r > 99.0f) return 99;
  return static_cast<std::int32_t>(r);
}

// Position of the first character of the word that follows the blank ending the word at
// `pos`, or 0 when only blanks follow.
int nextWordStart(const LINESTATE& line, int pos, int len) {
  int k = pos;
  while (k <= len && line.at(k) != ' ') ++k;
  while (k <= len && line.at(k) == ' ') ++k;
  return k <= len ? k : 0;
}

int wordEnd(const LINESTATE& line, int pos, int len) {
  while (pos <= len && line.at(pos) != ' ') ++pos;
  return pos - 1;
}

void assignString(Job& job, int scan, const std::string& code) {
  LINESTATE& line = job.line;
  const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
  const int name = nextWordStart(line, scan, len);
  if (name == 0) {
    unknownQualifier(job, code);
    return;
  }
  const int nameEnd = wordEnd(line, name, len);
  const std::string nameText = line.JOBLINE.substr(name - 1, nameEnd - name + 1);
  const std::string text(trimRight(std::string_view(line.JOBLINE).substr(std::min(nameEnd + 1, len), len - std::min(nameEnd + 1, len))));
  ASSIGNSTRING(job, nameText, text);
}

// PVA: a value list attached to the variate or factor named first on the line.
void attachValueList(Job& job, const std::string& code) {
  LINESTATE& line = job.line;
  const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
  int k = 2;
  while (k <= len && line.at(k) != ' ') ++k;
  while (k <= len && static_cast<unsigned char>(line.at(k)) < 65) ++k;
  const int nameEnd = wordEnd(line, k, len);
  std::int32_t* word7 = nullptr;
  if (k <= len && job.routines.VALUELISTTARGET)
    word7 = job.routines.VALUELISTTARGET(job, line.JOBLINE.substr(k - 1, nameEnd - k + 1));
  if (word7 == nullptr) {
    unknownQualifier(job, code);
    return;
  }
  int pos = nameEnd + 1;
  std::vector<double> values;
  const std::int32_t n = READVALUELIST(job, pos, values, 10000);
  const std::int64_t first = TAKERWORK(job, n + 1);
  if (first == 0) return;
  job.work.R(first) = n;
  std::copy(values.begin(), values.end(), job.work.RPTR(first + 1));
  *word7 = static_cast<std::int32_t>(first);
}

}  // namespace

int QUALENTRY(std::string_view code) {
  const std::string c = codeOf(code);
  const auto at = QUALTABLE.find(c);
  if (at == std::string_view::npos || at % 4 != 0) return 0;
  return static_cast<int>(at / 4) + 1;
}

std::int32_t GETQUALIFIER(Job& job, std::string_view code) {
  const int entry = QUALENTRY(code);
  if (entry == 0 || codeOf(code) == "   ") {
    QUEUEMESSAGE(job, "Internal Error: Undefined QUALIFIER CODE " + std::string(code), kWarning);
    return 0;
  }
  return job.run.QUALVALUES[entry - 1];
}

void SETQUALIFIER(Job& job, std::string_view code, std::int32_t value) {
  if (codeOf(code) == "   ") {
    job.run.QUALVALUES.fill(0);
    return;
  }
  const int entry = QUALENTRY(code);
  if (entry != 0) job.run.QUALVALUES[entry - 1] = value;
}

void PARSEQUALIFIERS(Job& job) {
  LINESTATE& line = job.line;
  for (;;) {
    const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
    const auto bang = std::string_view(line.JOBLINE).substr(0, len).find('!');
    if (bang == std::string_view::npos) return;
    const int at = static_cast<int>(bang) + 1;
    const std::string code = line.JOBLINE.substr(at, 3);
    line.JOBLINE[at - 1] = ' ';
    const int scan = at + 1;
    const int entry = (code == "   ") ? 0 : QUALENTRY(code);
    if (entry == 0) {
      unknownQualifier(job, code);
      continue;
    }
    std::int32_t& value = job.run.QUALVALUES[entry - 1];
    value = 1;
    float real = 1.0f;
    int pos = scan;
    switch (kindOf(entry)) {
      case 'r':
        qualifierNumber(job, scan, real);
        value = percentRule(real);
        break;
      case 'z':
        if (code == "ASS") {
          assignString(job, scan, code);
        } else if (code == "FOR") {
          if (job.routines.PARSEFORMAT)
            job.routines.PARSEFORMAT(job, pos);
          else
            QUEUEMESSAGE(job, "!FORMAT (fixed-column data) is not available in this version", kAbort);
        } else if (code == "SPL") {
          if (job.routines.READSPLINEKNOTS) job.routines.READSPLINEKNOTS(job, pos);
          return;
        }
        break;
      case 'l':
        attachValueList(job, code);
        return;
      default:
        value = qualifierNumber(job, scan, real);
        break;
    }
  }
}

void LISTQUALIFIERS(Job& job, int channel) {
  std::ostream& out = CHANNEL(job, channel);
  for (int k = 1; k <= kQualEntries; ++k) {
    const std::int32_t v = job.run.QUALVALUES[k - 1];
    if (v == 0) continue;
    out << "Qualifier !" << QUALTABLE.substr(static_cast<std::size_t>(4 * k - 4), 3) << ' ' << fmtI(v, 6) << '\n';
  }
}

}  // namespace korvane::jobcontrol
