// The variable table: entries appended and grown, literal values parsed, and variables found
// by their (possibly abbreviated) names.
#include "datainput/vartable.h"

#include <algorithm>
#include <string>

#include "jobcontrol/job.h"

namespace korvane::datainput {

namespace {

std::string_view trimRight(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  // Text of blanks only has no last character to keep, so it becomes an empty view; otherwise the
  // result still points into the caller's text.
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

char at(std::string_view s, std::size_t i) { return i < s.size() ? s[i] : ' '; }

// The first `n` characters of a and b agree, each padded with blanks.
bool samePrefix(std::string_view a, std::string_view b, std::size_t n) {
  // With n = 0 nothing is compared, so any two names agree.
  for (std::size_t i = 0; i < n; ++i)
    if (at(a, i) != at(b, i)) return false;
  return true;
}

// Exact match of a name with a table name of 40 characters (both blank padded).
bool sameName(std::string_view name, std::string_view entry) {
  // Comparing the full width keeps abbreviations out: "Yi" against "Yield" fails at the third
  // character, blank against "e".
  return samePrefix(name, entry, std::max<std::size_t>(name.size(), kNameWidth));
}

std::int32_t appendBuiltin(Job& job, std::string_view name, std::int32_t levels, std::int32_t code,
                           float value) {
  VARREC rec;
  rec.word(VarWord::kKind) = kBuiltin;
  rec.word(VarWord::kLevels) = levels;
  rec.word(VarWord::kTable) = code;
  rec.real(VarWord::kMean) = value;
  rec.NAME = std::string(name.substr(0, kNameWidth));
  return APPENDVARIABLE(job, rec);
}

}  // namespace

// k is not checked, and 0 is FINDVARIABLE's "not found", so test it first. The reference lasts
// only until an append makes the table reallocate, which a lookup creating a built-in can do.
VARREC& VAR(Job& job, std::int32_t k) { return job.data.VARTABLE[k - 1]; }
const VARREC& VAR(const Job& job, std::int32_t k) { return job.data.VARTABLE[k - 1]; }

void GROWVARTABLE(Job& job) {
  DATASTATE& d = job.data;
  // A capacity of 0 becomes 100, then 900. Only storage is reserved here; NVARS and the entries
  // stay as they are.
  d.VARCAPACITY = std::max(9 * d.VARCAPACITY, 100);
  d.VARTABLE.reserve(static_cast<std::size_t>(d.VARCAPACITY));
}

std::int32_t APPENDVARIABLE(Job& job, const VARREC& rec) {
  DATASTATE& d = job.data;
  if (d.NVARS >= d.VARCAPACITY) GROWVARTABLE(job);
  // Cutting or filling the vector to NVARS puts the new record at index NVARS, which is entry
  // NVARS + 1 for VAR.
  d.VARTABLE.resize(static_cast<std::size_t>(d.NVARS));
  d.VARTABLE.push_back(rec);
  return ++d.NVARS;
}

std::int32_t PARSELITERAL(std::string_view text, std::int32_t& integer, float& real) {
  double value = 0.0;
  double divisor = 0.0;  // 0 until a decimal point was met
  double sign = 1.0;
  for (const char ch : text) {
    if (ch == ' ' || ch == ')' || ch == ',') break;
    if (ch == '-') {
      sign = -1.0;
    } else if (ch == '.') {
      divisor = 1.0;
    } else if (static_cast<unsigned char>(ch) >= '0') {
      // Decimals gather in the same whole number while the divisor counts their places: "-12.5"
      // gives 125 and 10, hence real -12.5 and integer -12.
      value = value * 10.0 + (static_cast<unsigned char>(ch) - 48);
      if (divisor > 0.0) divisor *= 10.0;
    }
  }
  if (divisor > 0.0) {
    real = static_cast<float>(sign * value) / static_cast<float>(divisor);
    integer = static_cast<std::int32_t>(real);
  } else {
    real = static_cast<float>(sign * value);
    // The clamp comes before the cast because converting a double outside the integer range is
    // undefined.
    integer = static_cast<std::int32_t>(std::clamp(sign * value, -2147483647.0, 2147483647.0));
  }
  return integer;
}

std::int32_t FINDVARIABLE(Job& job, std::string_view name) {
  DATASTATE& d = job.data;
  name = trimRight(name);
  const std::size_t n = name.size();
  const std::size_t h = std::min<std::size_t>(n, 32);
  // For "Yield_2", n is 7 and m is 5, so m covers "Yield"; without such a suffix m equals n.
  const std::size_t m = (n > 2 && name[n - 2] == '_') ? n - 2 : n;

  std::int32_t candidate = 0;
  bool ambiguous = false;
  if (d.NVARS > 0) {
    // Entry 1 is tested here because each pass below tests the exact match of the entry after its
    // own. An exact match thus wins over earlier partial ones, without a Note.
    if (sameName(name, d.VARTABLE[0].NAME)) return 1;
    std::int32_t suffixCandidate = 0;
    bool suffixAmbiguous = false;
    for (std::int32_t l = 1; l <= d.NVARS; ++l) {
      const std::string& entry = d.VARTABLE[l - 1].NAME;
      if (samePrefix(name, entry, h)) {
        if (candidate == 0) candidate = l; else ambiguous = true;
      } else if (samePrefix(name, entry, m)) {
        if (suffixCandidate == 0) suffixCandidate = l; else suffixAmbiguous = true;
      }
      if (l < d.NVARS && sameName(name, d.VARTABLE[l].NAME)) return l + 1;
    }
    if (candidate == 0 && suffixCandidate != 0) {
      candidate = suffixCandidate;
      ambiguous = suffixAmbiguous;
      // Only an entry equal to the whole stem ends the search here; a partly matching stem stays a
      // candidate while the built-in names are tried.
      if (sameName(name.substr(0, m), d.VARTABLE[candidate - 1].NAME)) {
        if (ambiguous)
          jobcontrol::QUEUEMESSAGE(job, std::string(name) + " taken as " + d.VARTABLE[candidate - 1].NAME,
                                   jobcontrol::kNote);
        return candidate;
      }
    }
  }
  if (ambiguous)
    jobcontrol::QUEUEMESSAGE(job, std::string(name) + " taken as " + d.VARTABLE[candidate - 1].NAME,
                             jobcontrol::kNote);

  if (n > 5 && name.substr(0, 4) == "val(") {
    std::int32_t integer = 0;
    float value = 0.0f;
    // For "val(2.5)" the parser gets "2.5)" and stops at the bracket. The entry keeps the full
    // name, so the next lookup finds it as an exact match.
    PARSELITERAL(name.substr(4), integer, value);
    return appendBuiltin(job, name, 1, -8, value);
  }
  // h >= 1 guards the index for a blank name. No word tested below ends in ")", so nothing is
  // missed by returning now.
  if (h >= 1 && name[h - 1] == ')') return candidate;
  // Built-in words take precedence over a partial match: "mu" makes its own entry even if a field
  // "music" was the candidate. The level count is NRECORDS at the first lookup; later lookups
  // return that entry unchanged.
  if (name == "units") return appendBuiltin(job, name, d.NRECORDS, -9, 1.0f);
  if (name == "mu") return appendBuiltin(job, name, 1, -8, 1.0f);
  if (name == "mv") return d.MVVARIABLE = appendBuiltin(job, name, -1, -4, 1.0f);
  if (name == "Zero" || name == "zero") return appendBuiltin(job, name, 1, -8, 0.0f);
  if (name == "Half" || name == "half") return appendBuiltin(job, name, 1, -8, 0.5f);
  // NTRAITS may still be 0 at this point; VALUELISTLINE then sets the levels from the length of
  // its list.
  if (name == "Trait") return appendBuiltin(job, name, job.model.NTRAITS, -8, 1.0f);
  return candidate;
}

std::int32_t FINDVARIABLE2(Job& job, std::string_view name64) {
  return FINDVARIABLE(job, name64.substr(0, std::min<std::size_t>(64, name64.size())));
}

}  // namespace korvane::datainput
