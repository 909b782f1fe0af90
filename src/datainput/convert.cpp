// Item conversion: a data item's text turned into the single-precision value stored for its
// field (number, factor level, pedigree position or day number), with the date forms.
#include "datainput/convert.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "datainput/datalines.h"
#include "datainput/levels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"

namespace korvane::datainput {

using jobcontrol::CHANNEL;
using jobcontrol::kAbort;
using jobcontrol::QUEUEMESSAGE;

namespace {

// Six-character slots read by kind number times six, so kind 2 starts at offset 12 and gives
// "INTGR ". Names must stay padded to that width.
constexpr std::string_view kKindNames = "REAL  REAL  INTGR REAL  ALPHA ALPHA ";
constexpr std::string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";
// February has its ordinary length here; dayNumber adds the leap day.
constexpr std::array<int, 12> kMonthLength = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::array<int, 12> kDaysBefore = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Cuts trailing blanks only; tabs and leading blanks stay. The result points into the caller's
// text and lives no longer than it.
std::string_view trimRight(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// The token of a free-form read: after leading blanks, up to a blank, comma or slash.
std::string_view freeToken(std::string_view text) {
  // "  12,7" gives "12", and text that starts with a comma or slash gives an empty token, which
  // the readers refuse.
  const auto start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(" ,/"));
}

// Only trailing blanks are ignored and case counts, so " NA" and "na" are not missing items.
bool isMissingItem(std::string_view item) {
  const std::string_view t = trimRight(item);
  return t.empty() || t == "NA" || t == "*" || t == ".";
}

// Month number of a name by its position in "JanFeb...Dec" (0 when it is not there).
int monthOfName(std::string_view name) {
  // An empty name would be found at position 0 and pass for January.
  if (name.empty()) return 0;
  const auto p = kMonthNames.find(name);
  // Each name takes three letters: "Feb" at position 3 gives 6 / 3 = 2, "Dec" at 33 gives 36 / 3 =
  // 12. Case must match.
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1 + 2) / 3;
}

std::string_view firstThree(std::string_view s) { return s.substr(0, std::min<std::size_t>(3, s.size())); }

// A blank pair succeeds with 0, so that a compact date shorter than eight characters can be split;
// false means characters that are no integer.
bool readPair(std::string_view pair, int& value) {
  if (trimRight(pair).empty()) {
    value = 0;
    return true;
  }
  std::int32_t v = 0;
  if (!READFREEINT(pair, v)) return false;
  value = v;
  return true;
}

// The digits of a code give the order of the parts: 1 is the day, 2 a numeric month, 3 a month
// name and 4 the year.
std::string formText(std::int32_t code, char sep) {
  const std::string s(1, sep);
  switch (code) {
    case 124: return "dd" + s + "mm" + s + "[cc]yy";
    case 214: return "mm" + s + "dd" + s + "[cc]yy";
    case 421: return "[cc]yy" + s + "mm" + s + "dd";
    case 134: return "dd" + s + "mmm" + s + "[cc]yy";
    case 314: return "mmm" + s + "dd" + s + "[cc]yy";
    case 431: return "[cc]yy" + s + "mmm" + s + "dd";
    default: return "";
  }
}

void dateNote(Job& job, std::string_view text, std::string_view form) {
  std::ostream& out = CHANNEL(job, kKsr);
  out << " Note: Date field " << trimRight(text) << " as interpreted as " << form << '\n'
      << std::string(7, ' ') << "Julian days starting 1 Jan 1901.\n";
}

// Returns 0, the value that stands for "no date" throughout; real day numbers are therefore kept
// above it.
float dateFailure(Job& job, std::string_view text) {
  CHANNEL(job, kKsr) << " Data Error: Failed to parse " << trimRight(text) << " as a date\n";
  return 0.0f;
}

// Day number of a validated day, month and written year; 0 when they are not a date.
float dayNumber(int day, int month, int year) {
  // Must precede the table look-ups, which index by month - 1. It also catches the 0 left by an
  // unknown month name or a blank day.
  if (month < 1 || month > 12 || day < 1) return 0.0f;
  // The year as written will do: the shifts by 100 and 1900 below are multiples of four and leave
  // the remainder unchanged.
  const bool leap = year % 4 == 0;
  const int length = kMonthLength[month - 1] + ((leap && month == 2) ? 1 : 0);
  if (day > length) return 0.0f;
  int y = year;
  // Puts years on a count from 1900: 7 becomes 107 and 2007 also 107, while 85 stays 85.
  if (year < 50) y = year + 100;
  else if (year >= 100) y = year - 1900;
  // The year 1900 itself comes to 0 here and is refused.
  if (y <= 0) return 0.0f;
  const int extra = (leap && month > 2) ? 1 : 0;
  // Truncation turns the quarter days into whole ones. The 0.76 lifts the year after a leap year
  // just past the next integer (0.25 + 0.76 = 1.01), so 31 Dec 2000 gives 36891 and 1 Jan 2001
  // gives 36892. Example: 15 Mar 2000 is 36525 + 0.76 + 59 + 15 + 1, cut to 36600.
  const float days = 365.25f * static_cast<float>(y) + 0.76f + static_cast<float>(kDaysBefore[month - 1]) +
                     static_cast<float>(day) + static_cast<float>(extra);
  return std::trunc(days);
}

// Reads a date without separators as four pairs of characters, day first unless the code is 214.
float parseCompact(Job& job, std::string_view text, std::int32_t& code) {
  std::string padded(text.substr(0, std::min<std::size_t>(8, text.size())));
  padded.resize(8, ' ');
  std::array<int, 4> p{};
  for (int k = 0; k < 4; ++k)
    if (!readPair(std::string_view(padded).substr(2 * k, 2), p[k])) return dateFailure(job, text);
  // A blank last pair means a two-digit year: "150385" gives 85, whereas "15032000" gives 0 + 100
  // * 20 = 2000.
  const int year = trimRight(std::string_view(padded).substr(6, 2)).empty() ? p[2] : p[3] + 100 * p[2];
  int day = p[0], month = p[1];
  if (code == 214) std::swap(day, month);
  if (code == 999) {
    // The caller's code is changed, so later items of the field use this form and write no second
    // note.
    code = 124;
    dateNote(job, text, "ddmm[cc]yy");
  }
  const float result = dayNumber(day, month, year);
  return result == 0.0f ? dateFailure(job, text) : result;
}

// False (after an Abort) when a data label of LABELLEN characters or more agrees with a
// different one in its first LABELLEN characters: cut, the two would be one level.
bool distinctWhenCut(Job& job, std::int32_t col, std::string_view label, std::int32_t record) {
  DATASTATE& d = job.data;
  // A label of exactly this length is checked too, since a longer one could be cut down to it.
  const std::size_t len = static_cast<std::size_t>(d.LABELLEN);
  if (label.size() < len) return true;
  // The column keeps the tables apart. With a length of 4, "north1" in column 2 is stored under
  // "2|nort", and a later "northwest" there collides with it.
  std::string key = std::to_string(col);
  key += '|';
  key += label.substr(0, len);
  const auto [at, added] = d.LONGLABELS.try_emplace(std::move(key), label);
  if (added || at->second == label) return true;
  QUEUEMESSAGE(job, "Class labels " + at->second + " and " + std::string(label) + " coincide when cut to " +
                        std::to_string(len) + " characters", kAbort);
  // The longer of the two labels sets the suggested length, so both would fit uncut.
  QUEUEMESSAGE(job, "set !LL " + std::to_string(std::max(label.size(), at->second.size())) +
                        " on the first !A or !L field (record " + std::to_string(record) + ")", kAbort);
  ++job.ERRORCOUNT;
  return false;
}

}  // namespace

// Reads the first token as an integer. The whole token must be used, so "12.5" and "12x" fail, as
// does a number outside 32 bits. The value may have been changed even on failure; use it only
// after true.
bool READFREEINT(std::string_view text, std::int32_t& value) {
  std::string_view t = freeToken(text);
  if (t.empty()) return false;
  // from_chars takes a minus sign but not a plus.
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && ptr == t.data() + t.size();
}

// Checks the form by hand before strtod, which would also take "inf", "nan" and hexadecimal. "5."
// and ".5" pass; a lone "." does not.
bool READFREEREAL(std::string_view text, double& value) {
  const std::string_view t = freeToken(text);
  if (t.empty()) return false;
  std::string s(t);
  bool digits = false;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { ++i; digits = true; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { ++i; digits = true; }
  }
  if (!digits) return false;
  if (i < s.size()) {
    const char e = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    if (e != 'E' && e != 'D') return false;
    // strtod does not know the D exponent, so "1.5D+03" is rewritten with E and gives 1500.
    s[i++] = 'E';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t expStart = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == expStart || i != s.size()) return false;
  }
  value = std::strtod(s.c_str(), nullptr);
  // Refuses overflow, such as 1e999, which strtod returns as infinity.
  return std::isfinite(value);
}

// Turns a date into its day number, or 0 after a message. Code 999 asks for the form to be
// inferred from the item; the form found is written back to the code and then binds the items that
// follow.
float PARSEDATE(Job& job, std::string_view text, std::int32_t& code) {
  text = trimRight(text);
  std::size_t s1 = text.find('-');
  if (s1 == std::string_view::npos) s1 = text.find('/');
  if (s1 == std::string_view::npos) return parseCompact(job, text, code);
  const char sep = text[s1];
  const std::string_view p1 = text.substr(0, s1);
  const std::size_t s2 = text.find(sep, s1 + 1);
  const std::string_view p2 = s2 == std::string_view::npos ? text.substr(s1 + 1) : text.substr(s1 + 1, s2 - s1 - 1);
  const std::string_view p3 = s2 == std::string_view::npos ? std::string_view{} : text.substr(s2 + 1);

  auto number = [](std::string_view part, int& v) {
    std::int32_t x = 0;
    if (!READFREEINT(part, x)) return false;
    v = x;
    return true;
  };
  auto third = [&](int& v) {
    // A date may lack its last part. A year of 0 then counts as 2000, while a day of 0 is refused
    // by dayNumber.
    if (trimRight(p3).empty()) {
      v = 0;
      return true;
    }
    return number(p3, v);
  };

  int day = 0, month = 0, year = 0;
  bool ok = true;
  if (code == 999) {
    // From 65, the letter A, upwards the text is taken to start with a month name.
    if (static_cast<unsigned char>(text[0]) >= 65) {
      code = 314;
    } else {
      int m = 0;
      // Returning before the code is set leaves the form open for the next item.
      if (!number(p1, m) || m < 1) return dateFailure(job, text);
      if (!p2.empty() && static_cast<unsigned char>(p2[0]) >= 65) {
        code = m < 1901 ? 134 : 431;
      } else {
        int n = 0;
        if (!number(p2, n) || n < 1) return dateFailure(job, text);
        // A first number above 1900 is a year, otherwise a day. Month-first numbers (214) are
        // never inferred and must come in through the code.
        code = m > 1900 ? 421 : 124;
      }
    }
    dateNote(job, text, formText(code, sep));
    // The first item of a field takes its month name from the first three letters.
    switch (code) {
      case 314: month = monthOfName(firstThree(text)); ok = number(p2, day) && third(year); break;
      case 134: month = monthOfName(firstThree(p2)); ok = number(p1, day) && third(year); break;
      case 431: month = monthOfName(firstThree(p2)); ok = number(p1, year) && third(day); break;
      case 421: ok = number(p1, year) && number(p2, month) && third(day); break;
      default: ok = number(p1, day) && number(p2, month) && third(year); break;
    }
  } else {
    switch (code) {
      case 124: ok = number(p1, day) && number(p2, month) && third(year); break;
      case 214: ok = number(p1, month) && number(p2, day) && third(year); break;
      case 421: ok = number(p1, year) && number(p2, month) && third(day); break;
      case 134: month = monthOfName(p2); ok = number(p1, day) && third(year); break;
      case 314: month = monthOfName(firstThree(text)); ok = number(p2, day) && third(year); break;
      case 431: month = monthOfName(p2); ok = number(p1, year) && third(day); break;
      default: ok = false; break;
    }
  }
  if (!ok) return dateFailure(job, text);
  const float result = dayNumber(day, month, year);
  return result == 0.0f ? dateFailure(job, text) : result;
}

namespace {

constexpr std::int32_t kMissingIdsReported = 20;

// A pedigree identifier: its birth-order position, through the look-up that the driver
// handed over. An identifier that the pedigree does not hold is reported (the first 20) and
// counted, and stored as unknown; the data reader ends the job after the file.
void pedigreeItem(Job& job, std::string_view text, float& value, std::int32_t& level, std::int32_t record) {
  value = 0.0f;
  const auto& lookup = job.routines.PEDIGREELEVEL;
  // Without a look-up every identifier counts as not found.
  const std::int32_t k = lookup ? lookup(job, text) : -1;
  if (k >= 0) {
    level = k;
    value = static_cast<float>(k);
    return;
  }
  // Counting goes on past the reporting limit, so the total stays complete.
  if (++job.data.PEDIDSMISSING <= kMissingIdsReported)
    CHANNEL(job, kKsr) << " Error: Identifier in data file was not present in the Pedigree file: " << text
                       << (record >= 1 ? " (record " + std::to_string(record) + ")" : std::string()) << '\n';
}

}  // namespace

// Sets value and level from one item according to the kind of variable var, counted from 1. Both
// start as missing and 0, and a branch that cannot read the item falls through to the report at
// the end.
void CONVERTITEM(Job& job, std::int32_t var, std::string_view item, float& value,
                 std::int32_t& level, std::int32_t record, std::string_view dataline) {
  DATASTATE& d = job.data;
  VARREC& v = d.VARTABLE[var - 1];
  value = MISSINGVALUE;
  level = 0;
  const std::int32_t kind = v.word(VarWord::kKind);
  if (isMissingItem(item)) {
    // An unknown pedigree identity is stored as 0, not as the missing value.
    if (kind == kPedFactor) value = 0.0f;
    return;
  }
  const std::string_view text = trimRight(item);
  // Tables count from 1. A factor without one is read as a date or a number further down.
  const std::int32_t col = v.word(VarWord::kTable);
  if (kind == kIntFactor && col > 0) {
    std::int32_t code = 0;
    if (READFREEINT(text, code)) {
      // An empty table is started by this item, which becomes level 1.
      if (d.CLMAP[col - 1].word(ClmapWord::kCount) == 0) {
        FIRSTINTLEVEL(job, col, code);
        level = 1;
      } else {
        FINDINTLEVEL(job, col, code, level);
      }
      if (level > 0) value = static_cast<float>(level);
      return;
    }
  } else if (kind == kAlphaFactor && col > 0) {
    // Takes the full length, before any cut.
    d.MAXLABELSEEN = std::max(d.MAXLABELSEEN, static_cast<std::int32_t>(text.size()));
    if (record >= 1 && !distinctWhenCut(job, col, text, record)) return;
    // A negative record never starts a table; its label is only looked up.
    if (d.CLMAP[col - 1].word(ClmapWord::kCount) == 0 && record >= 0) {
      FIRSTALPHALEVEL(job, col, text);
      level = 1;
    } else {
      FINDALPHALEVEL(job, col, text, level, record);
    }
    if (level > 0) value = static_cast<float>(level);
    return;
  } else if (kind == kPedFactor) {
    pedigreeItem(job, text, value, level, record);
    return;
  } else if (v.word(VarWord::kDate) > 0) {
    // The field's own code word is passed by reference, which is how the form inferred from the
    // first item lasts for the rest.
    const float day = PARSEDATE(job, text, v.word(VarWord::kDate));
    if (day != 0.0f) {
      value = day;
      // A day number past the integers (a year far beyond the calendar) names no level.
      level = std::abs(day) < 2.0e9f ? static_cast<std::int32_t>(day) : 0;
      return;
    }
  } else {
    double x = 0.0;
    if (READFREEREAL(text, x)) {
      if (std::abs(x) > std::numeric_limits<float>::max()) {
        // The data are held in single precision: such a value would become infinite.
        QUEUEMESSAGE(job, "Value beyond single precision: " + std::string(text.substr(0, 24)) + " of " +
                              std::string(trimRight(v.NAME)), kAbort);
        QUEUEMESSAGE(job, "in " + DATALINEPLACE(job), kAbort);
        ++job.ERRORCOUNT;
        return;
      }
      value = static_cast<float>(x);
      // The level comes from the double, before rounding to single precision.
      level = levelOf(x);
      return;
    }
  }
  // The item could not be read for its field.
  const std::size_t k = static_cast<std::size_t>(std::clamp(kind, 0, 5)) * 6;
  QUEUEMESSAGE(job, "Failed to interpret " + std::string(kKindNames.substr(k, 6)) + "data item:" + std::string(text), kAbort);
  std::ostream& out = CHANNEL(job, kKsr);
  out << "Date error: \"" << text << "\" is not a valid value for variable " << v.NAME << " in record "
      << record << '\n'
      << dataline.substr(0, std::min<std::size_t>(80, dataline.size())) << '\n';
  // Tested before this error is counted, so reading is given up at the 22nd. The count is shared
  // with the other data errors.
  if (job.ERRORCOUNT > 20) {
    QUEUEMESSAGE(job, "Giving up reading data", kAbort);
    job.JOBSTATUS = job.PHASECODE;
  }
  ++job.ERRORCOUNT;
}

}  // namespace korvane::datainput
