// Transformations of the field definitions: parsed into TRANSFORMLIST while the
// definitions are read and applied, in order, to every record as it is read.
#include "datainput/transforms.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/scanners.h"

namespace korvane::datainput {

namespace {

constexpr float kTwoPi = 6.283186f;

// The operator is in the first three characters, blank-padded; the fourth is kept for the operand
// flag. The view points into the entry, so it lasts only as long as the entry stays in place.
std::string_view opName(const TRANSFORM& t) {
  std::string_view s(t.OP.data(), 3);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

bool variableOperand(const TRANSFORM& t) { return t.OP[3] == 'v'; }

bool missing(float x) { return x == MISSINGVALUE; }

// Applies one entry to the record at the given shifts of its target and constant.
void applyOne(Job& job, TRANSFORM& t, float* rec, std::int32_t length, std::int32_t record, std::int32_t shift,
              float raise, std::int32_t& drop) {
  // Columns count from 1. Inside a DO block `shift` moves the target and `raise` is added to the
  // constant; outside one both are 0.
  const std::int32_t target = t.TARGET + shift;
  if (target < 1 || target > length) return;  // a column the record does not have
  float& b = rec[target - 1];
  const std::string_view op = opName(t);
  float u = t.VALUE + raise;
  if (variableOperand(t)) {
    // A variable operand holds a column number in VALUE, with 0 standing for the record number. It
    // is read unshifted and unraised, so every pass of a DO block uses the same column.
    const std::int32_t w = static_cast<std::int32_t>(t.VALUE);
    u = w == 0 ? static_cast<float>(record) : (w >= 1 && w <= length ? rec[w - 1] : MISSINGVALUE);
    // A missing value on either side makes the target missing before the operator runs, so
    // bMissing has to be taken after this. "=" still overwrites the target afterwards.
    if (missing(b) || missing(u) || w < 0) b = MISSINGVALUE;
    if (op[0] == 'D' && w == 0)
      jobcontrol::QUEUEMESSAGE(job, "Check !D v  has worked correctly!", jobcontrol::kWarning);
  }
  const bool bMissing = missing(b);
  if (op == "=") {
    b = u;
  } else if (op == "+" || op == "-" || op == "*" || op == "/") {
    if (bMissing) return;
    switch (op[0]) {
      case '+': b = b + u; break;
      case '-': b = b - u; break;
      case '*': b = b * u; break;
      default: b = b / u; break;
    }
  } else if (op == "^") {
    // Values that are zero, negative or missing are left unchanged. For the rest, power 0 means
    // the natural logarithm and negative powers give reciprocals: 4 with power -2 becomes 1/16.
    if (bMissing || b <= 0.0f) return;
    if (u == 0.0f) b = std::log(b);
    else if (u == -1.0f) b = 1.0f / b;
    else if (u < 0.0f) b = 1.0f / std::pow(b, -u);
    else b = std::pow(b, u);
  } else if (op == "LN") {
    // The operand is an offset to the source column: target 5 with operand -1 takes the logarithm
    // of column 4, and 0 uses the target itself. A source that is not positive leaves the target
    // alone.
    const std::int32_t from = target + static_cast<std::int32_t>(u);
    if (from >= 1 && from <= length && rec[from - 1] > 0.0f) b = std::log(rec[from - 1]);
  } else if (op == "ABS") {
    if (!bMissing) b = std::fabs(b);
  } else if (op == "MIN") {
    if (!bMissing) b = std::min(b, u);
  } else if (op == "MAX") {
    if (!bMissing) b = std::max(b, u);
  } else if (op == "MOD") {
    if (!bMissing) b = std::fmod(b, u);
  } else if (op == "<") { b = b < u ? 1.0f : 0.0f;
  } else if (op == ">") { b = b > u ? 1.0f : 0.0f;
  } else if (op == "<=") { b = b <= u ? 1.0f : 0.0f;
  } else if (op == ">=") { b = b >= u ? 1.0f : 0.0f;
  } else if (op == "<>") { b = b != u ? 1.0f : 0.0f;
  } else if (op == "==") { b = b == u ? 1.0f : 0.0f;
  } else if (op == "NA") {
    if (bMissing) b = u;
  } else if (op == "M") {
    if (b == u) b = MISSINGVALUE;
  } else if (op == "M<") { if (b < u) b = MISSINGVALUE;
  } else if (op == "M>") { if (b > u) b = MISSINGVALUE;
  } else if (op == "M<=") { if (b <= u) b = MISSINGVALUE;
  } else if (op == "M>=") { if (b >= u) b = MISSINGVALUE;
  } else if (op == "D") { if (bMissing || b == u) drop = -1;
  } else if (op == "D<") { if (bMissing || b < u) drop = -1;
  } else if (op == "D>") { if (bMissing || b > u) drop = -1;
  } else if (op == "D<=") { if (bMissing || b <= u) drop = -1;
  } else if (op == "D>=") { if (bMissing || b >= u) drop = -1;
  } else if (op == "SIN" || op == "COS" || op == "TAN") {
    if (bMissing) return;  // a missing value stays missing
    // The operand is the period in the units of the data: with u = 360, a value of 90 becomes a
    // quarter turn, about 1.5708 radians.
    const float angle = b / u * kTwoPi;
    b = op == "SIN" ? std::sin(angle) : (op == "COS" ? std::cos(angle) : std::tan(angle));
  } else if (op == "UNI") {
    // The target's old value is ignored, missing or not. An operand of 0 means no scaling, not
    // multiplication by zero.
    b = UNIFORMRANDOM(job);
    if (u != 0.0f) b *= u;
  } else if (op == "NOR") {
    b = RANDNORM(job, 1);
    if (u != 0.0f) b *= u;
  } else if (op == "SEQ") {
    // Numbers the runs of equal values. The entry itself carries the state from record to record,
    // the last value in VALUE and the running number in WORD, so records must come in order. After
    // a 7, the values 7, 9, 7 add 0, 1 and 1.
    if (b != t.VALUE) {
      t.VALUE = b;
      ++t.WORD;
    }
    b = static_cast<float>(t.WORD);
  } else if (op == "SET") {
    // R(WORD) holds the list length and the values follow it. The target, cut to a whole number,
    // picks one: with the list 5, 10, 20, a 2 becomes 10 and a 4 becomes 0.
    const double count = job.work.R(t.WORD);
    const double k = std::trunc(static_cast<double>(b));
    b = (k >= 1.0 && k <= count) ? static_cast<float>(job.work.R(t.WORD + static_cast<std::int64_t>(k))) : 0.0f;
  } else if (op == "SUB") {
    // The reverse of SET: the value is replaced by its place in the list, so with 5, 10, 20 a 10
    // becomes 2. The first match within the tolerance wins and a value not listed gives 0.
    const std::int64_t count = static_cast<std::int64_t>(job.work.R(t.WORD));
    float position = 0.0f;
    for (std::int64_t k = 1; k <= count; ++k)
      if (std::fabs(job.work.R(t.WORD + k) - b) <= 1e-6) {
        position = static_cast<float>(k);
        break;
      }
    b = position;
  } else {
    // The entry number comes from the address of `t`, so `t` must be an element of TRANSFORMLIST
    // and not a copy.
    std::cout << " Undefined transformation " << (&t - job.data.TRANSFORMLIST.data()) + 1 << ' '
              << std::string_view(t.OP.data(), 4) << ' ' << t.TARGET << ' ' << t.WORD << ' ' << t.VALUE << '\n';
  }
}

// Last column of the field whose data column is t (t itself when there is none).
std::int32_t blockEnd(const Job& job, std::int32_t t) {
  // A field at column 4 with 6 levels ends at column 9; a field with no levels still counts as one
  // column.
  for (std::int32_t e = 1; e <= job.data.NVARS; ++e) {
    const VARREC& v = VAR(job, e);
    if (v.word(VarWord::kColumn) == t) return t + std::max(v.word(VarWord::kLevels), 1) - 1;
  }
  return t;
}

constexpr std::string_view kKeywords[] = {"ABS", "ARC", "SIN", "COS", "TAN", "DMY", "MDY", "NOR", "SEE",
                                          "SEQ", "SET", "SUB", "MIN", "MOD", "MAX", "UNI", "END"};
// The parser takes the first operator that matches, so a longer one must come before its own
// beginnings: "D<=" before "D<", and "D<" before "D".
constexpr std::string_view kOperators[] = {"D<=", "D>=", "M<=", "M>=", "LN", "<=", ">=", "<>", "==", "NA", "DO",
                                           "D<",  "D>",  "M<",  "M>",  "=",  "+",  "-",  "*",  "/",  "^",
                                           "<",   ">",   "D",   "M"};

// Line positions count from 1, so position `pos` is JOBLINE[pos - 1], and JOBLINE.substr(bang)
// starts just after the "!".
char lineAt(const Job& job, int pos) { return job.line.at(pos); }

// Clearing all four characters also clears the variable flag, so this must run before
// readArgument, which may set it.
void setOp(TRANSFORM& t, std::string_view op) {
  t.OP = {' ', ' ', ' ', ' '};
  std::copy_n(op.begin(), std::min<std::size_t>(op.size(), 3), t.OP.begin());
}

// Keeps NTRANSFORMS equal to the list size. References to the removed entry are dead after this
// call.
void removeEntry(Job& job) {
  job.data.TRANSFORMLIST.pop_back();
  job.data.NTRANSFORMS = static_cast<std::int32_t>(job.data.TRANSFORMLIST.size());
}

// Reads the operand that follows the operator, starting at `pos`; leaves `pos` after it.
void readArgument(Job& job, TRANSFORM& t, int& pos) {
  const int width = jobcontrol::kJobLineWidth;
  while (pos <= width && lineAt(job, pos) == ' ') ++pos;
  const char c = lineAt(job, pos);
  // At the line's end or at the next "!" there is no operand, and VALUE keeps what it had.
  if (pos > width || c == '!' || c == ' ') return;
  if ((c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/') {
    float real = 0;
    const int start = pos;
    jobcontrol::NEXTNUMBER(job, pos, real, 0, 1);
    t.VALUE = real;
    // The position must not move backwards, or the caller could scan the same text again.
    if (pos < start) pos = start;
    return;
  }
  if (c == 'V' && static_cast<unsigned char>(lineAt(job, pos + 1)) <= '9') {
    float real = 0;
    jobcontrol::NEXTNUMBER(job, pos, real, 0, 1);
    t.OP[3] = 'v';
    t.VALUE = real;
    return;
  }
  if (c == '*') {
    t.VALUE = MISSINGVALUE;
    ++pos;
    return;
  }
  // Anything else is taken as a word up to the next blank and looked up as a variable name. A
  // match is stored by its data column, the same form as V with a number, so both are applied
  // alike.
  int end = pos;
  while (end <= width && lineAt(job, end) != ' ') ++end;
  const std::int32_t v = FINDVARIABLE(job, std::string_view(job.line.JOBLINE).substr(pos - 1, end - pos));
  if (v > 0) {
    t.OP[3] = 'v';
    t.VALUE = static_cast<float>(VAR(job, v).word(VarWord::kColumn));
  }
  pos = end;
}

}  // namespace

void PARSETRANSFORMS(Job& job, std::int32_t& position, std::int32_t columnWord, std::int32_t& target) {
  DATASTATE& d = job.data;
  if (d.NTRANSFORMS >= d.TRANSFORMCAP) d.TRANSFORMCAP += 16;
  // Entries beyond NTRANSFORMS are dropped first, so the new one is added directly after the last
  // valid entry.
  d.TRANSFORMLIST.resize(static_cast<std::size_t>(d.NTRANSFORMS));
  TRANSFORM entry;
  setOp(entry, "+");
  entry.TARGET = target;
  entry.WORD = columnWord;
  d.TRANSFORMLIST.push_back(entry);
  d.NTRANSFORMS = static_cast<std::int32_t>(d.TRANSFORMLIST.size());
  // An entry is added before the text is understood, and each path that yields no transformation
  // must remove it again. The reference is taken after the push, which may move the list.
  TRANSFORM& t = d.TRANSFORMLIST.back();

  // The caller's position may lie beyond the "!", so it is searched for backwards from there.
  int bang = std::min(position, jobcontrol::kJobLineWidth);
  while (bang >= 1 && lineAt(job, bang) != '!') --bang;
  if (bang < 1) {
    removeEntry(job);
    return;
  }
  int after = bang + 1;
  while (lineAt(job, after) >= 'A' && lineAt(job, after) <= 'Z') ++after;
  const std::string letters = job.line.JOBLINE.substr(bang, after - bang - 1);

  // A seed acts at once, while the definitions are read, and leaves no entry to apply to the
  // records.
  if (letters.size() >= 3 && letters.rfind("SEE", 0) == 0) {
    float real = 0;
    int p = bang;
    const std::int32_t n = jobcontrol::NEXTNUMBER(job, p, real, 195738, 1);
    // The second seed is derived from the first; the product is formed unsigned so that a large
    // seed wraps instead of overflowing.
    SEEDRANDOM(job, n, static_cast<std::int32_t>(909u * static_cast<std::uint32_t>(n)) - n / 33);
    position = std::max(position, p);
    removeEntry(job);
    return;
  }
  // Only the first three letters decide, so longer spellings of a keyword are accepted.
  const std::string_view three = std::string_view(letters).substr(0, std::min<std::size_t>(3, letters.size()));
  if (three.size() == 3 && std::find(std::begin(kKeywords), std::end(kKeywords), three) != std::end(kKeywords)) {
    setOp(t, three);
    int p = after;
    if (three == "SET" || three == "SUB") {
      std::vector<double> values;
      const std::int32_t n = jobcontrol::READVALUELIST(job, p, values, 1111);
      // One extra place holds the count in front of the values, the layout applyOne expects. A
      // result of 0 means no space was obtained, and the entry is given up.
      const std::int64_t at = jobcontrol::TAKERWORK(job, n + 1LL);
      if (at == 0) {
        removeEntry(job);
        return;
      }
      job.work.R(at) = n;
      std::copy(values.begin(), values.end(), job.work.RPTR(at + 1));
      t.WORD = at;
      const int last = std::min(std::max(p, after), jobcontrol::kJobLineWidth);
      // Blanks the list on the line, from just after the keyword to its last character, so a later
      // scan of this line does not meet the numbers again.
      std::fill(job.line.JOBLINE.begin() + (after - 1), job.line.JOBLINE.begin() + last, ' ');
      position = last + 1;
      return;
    }
    readArgument(job, t, p);
    position = std::max(position, p);
    return;
  }
  const std::string_view rest = std::string_view(job.line.JOBLINE).substr(bang);
  for (std::string_view op : kOperators) {
    if (rest.substr(0, op.size()) != op) continue;
    setOp(t, op);
    // The position just after the operator: for "!D<=5" at the start of the line, bang is 1 and p
    // is 5, the digit.
    int p = bang + 1 + static_cast<int>(op.size());
    readArgument(job, t, p);
    position = std::max(position, p);
    return;
  }
  // "!V" with a number changes the target column. `target` belongs to the caller, so later
  // transformations that receive it work on the new column too.
  if (lineAt(job, bang + 1) == 'V' && lineAt(job, bang + 2) >= '0' && lineAt(job, bang + 2) <= '9') {
    float real = 0;
    int p = bang + 2;
    target = jobcontrol::NEXTNUMBER(job, p, real, 0, 1);
    t.TARGET = target;
    ++p;
    while (p <= jobcontrol::kJobLineWidth && lineAt(job, p) == ' ') ++p;
    // With no operator after the number, the change of target is the whole effect and no entry is
    // kept.
    if (p > jobcontrol::kJobLineWidth || lineAt(job, p) == '!') {
      removeEntry(job);
      position = std::max(position, p - 1);
      return;
    }
    setOp(t, std::string_view(&job.line.JOBLINE[p - 1], 1));
    ++p;
    readArgument(job, t, p);
    position = std::max(position, p);
    return;
  }
  // The text is no transformation, so the entry goes before the text is tried as a qualifier; `t`
  // must not be used from here on. A code found in QUALTABLE without a usable entry passes without
  // a message.
  removeEntry(job);
  const std::string code = job.line.JOBLINE.substr(bang, 3);
  if (jobcontrol::QUALENTRY(code) > 0) {
    float real = 0;
    int p = bang;
    jobcontrol::SETQUALIFIER(job, code, jobcontrol::NEXTNUMBER(job, p, real, 1, 1));
    position = std::max(position, p);
  } else if (jobcontrol::QUALTABLE.find(code) == std::string_view::npos) {
    int end = bang;
    while (end <= jobcontrol::kJobLineWidth && lineAt(job, end) != ' ') ++end;
    jobcontrol::QUEUEMESSAGE(job, "Unrecognised transformation: ..." + job.line.JOBLINE.substr(bang - 1, end - bang),
                             jobcontrol::kError);
  }
}

using jobcontrol::CHANNEL;
using jobcontrol::fmtG;
using jobcontrol::fmtI;

// DO blocks are traced for the first records, their entries for the first iterations.
constexpr std::int32_t kTracedRecords = 2, kTracedIterations = 9;

void APPLYTRANSFORMS(Job& job, float* rec, std::int32_t length, std::int32_t record, std::int32_t& drop) {
  DATASTATE& d = job.data;
  // The flag is cleared once per record. A drop does not end the loop, so later entries still run,
  // and those that keep state or draw random numbers advance for dropped records too.
  drop = 0;
  const std::int32_t n = d.NTRANSFORMS;
  for (std::int32_t i = 0; i < n; ++i) {
    TRANSFORM& t = d.TRANSFORMLIST[i];
    if (opName(t) != "DO") {
      applyOne(job, t, rec, length, record, 0, 0.0f, drop);
      continue;
    }
    // A DO block: its entries run once per column of the group, shifted by k columns.
    std::int32_t end = i + 1;
    while (end < n && opName(d.TRANSFORMLIST[end]) != "END") ++end;
    const std::int32_t first = t.TARGET;
    // The DO entry gives the first column as its target and the step of the constant as its value.
    // With step 10, an entry whose constant is 1 uses 1, 11, 21 on successive columns.
    const std::int32_t last = blockEnd(job, first);
    const float step = t.VALUE;
    const bool tracing = job.TRACEFLAG != 0 && record <= kTracedRecords;
    if (tracing)
      CHANNEL(job, kKsl) << " DO transform " << first << ':' << last << " with Const increment " << step << '\n';
    if (end > i + 1) {
      const std::int32_t lastTarget = d.TRANSFORMLIST[end - 1].TARGET;
      for (std::int32_t k = 0; k <= last - first; ++k) {
        for (std::int32_t j = i + 1; j < end; ++j) {
          TRANSFORM& entry = d.TRANSFORMLIST[j];
          if (tracing && record == 1 && k <= kTracedIterations)
            CHANNEL(job, kKsl) << " DO ENDDO" << fmtI(j + 1, 5) << fmtI(k, 5) << ' ' << opName(entry)
                               << fmtI(entry.TARGET + k, 6) << fmtG(entry.VALUE, 12, 5)
                               << fmtG(entry.VALUE + static_cast<float>(k) * step, 12, 5) << '\n';
          applyOne(job, entry, rec, length, record, k, static_cast<float>(k) * step, drop);
        }
        // Stops when the block's last entry has reached the end of the group. For columns 4 to 6
        // and a last target of 5, the passes write 5 and 6 and the third, which would reach 7, is
        // not run.
        if (lastTarget + k >= last) break;
      }
    }
    // The loop's own increment steps over the END; a block without one runs to the end of the
    // list.
    i = end;  // continue after the END
  }
}

std::int32_t COUNTASSIGNS(Job& job) {
  DATASTATE& d = job.data;
  std::int32_t fields = d.NFIELDS;
  // Going backwards removes a trailing run of assigned fields: with 8 fields and assignments to 7
  // and then 8, the result is 6. RVECSIZE grows to cover every assigned target, even beyond the
  // fields.
  for (std::int32_t i = d.NTRANSFORMS - 1; i >= 0; --i) {
    const TRANSFORM& t = d.TRANSFORMLIST[i];
    if (opName(t) != "=") continue;
    d.RVECSIZE = std::max(d.RVECSIZE, t.TARGET);
    if (t.TARGET == fields) --fields;
  }
  return fields;
}

void SEEDRANDOM(Job& job, std::int32_t seed1, std::int32_t seed2) {
  RANDOMSTATE& r = job.data.RANDOM;
  // Each seed must lie between 1 and its modulus less one, because a multiplicative generator
  // started at 0 stays at 0. Widening before taking the absolute value covers the most negative
  // seed.
  r.S1 = std::llabs(static_cast<std::int64_t>(seed1)) % 2147483562 + 1;
  r.S2 = std::llabs(static_cast<std::int64_t>(seed2)) % 2147483398 + 1;
  // A deviate saved under the old seeds would otherwise be returned first and make the sequence
  // depend on earlier calls.
  r.HAVESPARE = false;
}

float UNIFORMRANDOM(Job& job) {
  // Combined multiplicative congruential generator with two seeds; values in (0, 1).
  RANDOMSTATE& r = job.data.RANDOM;
  // Computes 40014 * S1 modulo 2147483563 without forming the large product, since 2147483563 =
  // 40014 * 53668 + 12211. For S1 = 53669, k is 1 and the result is 40014 - 12211 = 27803.
  std::int64_t k = r.S1 / 53668;
  r.S1 = 40014 * (r.S1 - k * 53668) - k * 12211;
  if (r.S1 < 0) r.S1 += 2147483563;
  k = r.S2 / 52774;
  r.S2 = 40692 * (r.S2 - k * 52774) - k * 3791;
  if (r.S2 < 0) r.S2 += 2147483399;
  // The difference of the two states is brought back to 1 or more, so the result is never 0.
  std::int64_t z = r.S1 - r.S2;
  if (z < 1) z += 2147483562;
  return static_cast<float>(static_cast<double>(z) * 4.656613057391769e-10);
}

float RANDNORM(Job& job, std::int32_t stream) {
  if (stream == 0) return UNIFORMRANDOM(job);
  RANDOMSTATE& r = job.data.RANDOM;
  // Every second normal deviate comes from the saved one and draws no uniforms.
  if (r.HAVESPARE) {
    r.HAVESPARE = false;
    return r.SPARE;
  }
  // Polar method: a point in the unit disc gives two independent deviates.
  double v1 = 0.0, v2 = 0.0, s = 0.0;
  // Points outside the unit disc are rejected, as is the centre, where the logarithm and the
  // division below would fail. The number of uniforms used per pair therefore varies.
  do {
    v1 = 2.0 * UNIFORMRANDOM(job) - 1.0;
    v2 = 2.0 * UNIFORMRANDOM(job) - 1.0;
    s = v1 * v1 + v2 * v2;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  r.SPARE = static_cast<float>(v2 * f);
  r.HAVESPARE = true;
  return static_cast<float>(v1 * f);
}

}  // namespace korvane::datainput
