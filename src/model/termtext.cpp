// Text-level helpers of the term parser: the compound-term iterator, the A.(B C D) rewriting,
// signed literals and 1-based access to command lines.
#include "model/termtext.h"

#include <algorithm>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"

namespace korvane::model {

// Columns `a` to `b` are both included and count from 1. A start below 1 is raised to 1, and `b`
// before `a` gives an empty string.
std::string SLICE(std::string_view s, int a, int b) {
  std::string out;
  for (int p = std::max(a, 1); p <= b; ++p) out.push_back(AT(s, p));
  return out;
}

int TRIMLEN(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? 0 : static_cast<int>(last) + 1;
}

std::string TRIM(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, TRIMLEN(s) - first));
}

// Collects all digits as one whole number and then divides by ten per decimal: "-2.50" gives 250
// with two decimals, hence -2.5. Reading stops at the first other character, and text without
// digits gives zero.
void PARSESIGNED(std::string_view text, std::int32_t& ivalue, double& rvalue) {
  std::size_t k = 0;
  if (k < text.size() && text[k] == '+') ++k;
  double sign = 1.0;
  if (k < text.size() && text[k] == '-') {
    sign = -1.0;
    ++k;
  }
  double digits = 0.0;
  int decimals = 0;
  bool point = false;
  for (; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '.') {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = digits * 10.0 + (c - '0');
      if (point) ++decimals;
    } else {
      break;
    }
  }
  double value = sign * digits;
  for (int d = 0; d < decimals; ++d) value /= 10.0;
  rvalue = value;
  // Clamped before the cast because converting a double outside the integer range is undefined.
  // The cast drops the fraction, so -2.5 gives -2.
  ivalue = static_cast<std::int32_t>(std::clamp(value, -2147483647.0, 2147483647.0));
}

namespace {

// Text of factor i (1..n+1) between the separators of the expansion.
std::string factorText(const SUBTERMSTATE& st, std::string_view line, int first, int i) {
  return SLICE(line, first + st.SEP[i - 1], first + st.SEP[i] - 2);
}

}  // namespace

// Hands out one subterm per call, with `st` carrying the position between calls; the caller must
// pass the same line and columns until the full term is returned. For A/B/C in mode 1 the calls
// give A, A.B, A.B.C. For A*B*C in mode 0 they give A, B, C, A.B, A.C, B.C, A.B.C.
std::string NEXTSUBTERM(SUBTERMSTATE& st, std::string& line, int first, int last, int mode) {
  const int length = last - first + 1;
  if (st.COUNTER == 0) {
    const char sep = mode == 1 ? '/' : '*';
    st.NSEP = 0;
    st.SEP[0] = 0;
    int depth = 0;
    for (int q = 1; q <= length; ++q) {
      const char c = AT(line, first + q - 1);
      if (c == '(') ++depth;
      if (c == ')') --depth;
      // Separators inside parentheses belong to a function's arguments and stay as they are. At
      // most six are split, so SEP is written up to index 7.
      if (depth == 0 && c == sep && st.NSEP < 6) {
        // Overwriting the separator in the caller's line lets later slices of it read as
        // interactions without being rebuilt.
        PUT(line, first + q - 1, '.');
        st.SEP[++st.NSEP] = q;
      }
    }
    // An end mark one past the text, so that the last factor is cut like the others and ends at
    // `last`.
    st.SEP[st.NSEP + 1] = length + 1;
    st.MODEWORD = -mode;
    st.PAIRD = 1;
    st.PAIRJ = 1;
    st.COUNTER = 1;
    return factorText(st, line, first, 1);
  }
  const int c = ++st.COUNTER;
  const int n = st.NSEP;
  // MODEWORD is the negated mode: a negative value selects the growing prefixes, and zero or more
  // selects single factors followed by pairs.
  if (st.MODEWORD < 0) {
    if (c <= n) return SLICE(line, first, first + st.SEP[c] - 2);
  } else {
    if (c <= n + 1) return factorText(st, line, first, c);
    // Two-factor interactions (1,2), (1,3), ..., (n, n+1); the full term comes last.
    if (++st.PAIRJ > n + 1) {
      ++st.PAIRD;
      st.PAIRJ = st.PAIRD + 1;
    }
    // With two factors the only pair is the full term, which follows anyway.
    if (st.PAIRD <= n && n > 1) {
      st.MODEWORD = 10 * st.PAIRD + st.PAIRJ;
      return factorText(st, line, first, st.PAIRD) + "." + factorText(st, line, first, st.PAIRJ);
    }
  }
  // The full term ends the sequence. Resetting the state here makes the next call split a new
  // term.
  st = SUBTERMSTATE{};
  return SLICE(line, first, last);
}

// Rewrites the first ".(" group at or after `pos` in place, so that A.(B C) becomes A.B and A.C.
// Without such a group nothing changes and the result is true; an unclosed group queues an abort
// and returns false.
bool EXPANDNESTING(Job& job, std::string& line, int& len, int& pos) {
  const int dot = static_cast<int>(line.find(".(", pos > 0 ? pos - 1 : 0)) + 1;
  if (dot < 1) return true;
  const std::string head = SLICE(line, pos, dot - 1);
  int close = 0;
  for (int q = dot + 2, depth = 0; q <= len && close == 0; ++q) {
    const char c = AT(line, q);
    if (c == '(') ++depth;
    // A ")" met at depth 0 closes the group itself; deeper ones close functions inside it.
    if (c == ')' && depth-- == 0) close = q;
  }
  if (close == 0) {
    jobcontrol::QUEUEMESSAGE(
        job, "Expected something like  A.(B C D) when parsing " + head + SLICE(line, dot, dot + 12),
        jobcontrol::kAbort);
    return false;
  }
  std::string result;
  for (int q = dot + 2; q < close;) {
    const char c = AT(line, q);
    if (c == ' ' || c == '+' || c == ',') {
      ++q;
      continue;
    }
    // The item runs to the first blank, ",", "+" or ")" at depth 0.
    int end = q;
    for (int depth = 0; end < close; ++end) {
      const char d = AT(line, end);
      if (d == '(') ++depth;
      if (d == ')') --depth;
      // Blanks, commas and plus signs split items only outside parentheses, so pol(x,2) remains
      // one item.
      if (depth == 0 && (d == ' ' || d == ',' || d == '+') && end > q) break;
      if (depth < 0) break;
    }
    const std::string item = SLICE(line, q, end - 1);
    if (c == '-') {
      // A term defined but not fitted is dropped from the expansion.
    } else if (static_cast<unsigned char>(c) < 'A') {
      // Items starting below 'A', such as numbers, are copied without the head.
      result += " " + item;
    } else {
      result += " " + head + "." + item + " ";
    }
    q = end;
  }
  const int rlen = static_cast<int>(result.size());
  if (rlen <= close) {
    for (int q = pos; q <= close; ++q) PUT(line, q, ' ');
    // The expansion is set flush against the closing column, leaving the text after it unmoved. A
    // group in columns 20 to 26 that expands to 10 characters starts at 17, so columns before the
    // old `pos` can be overwritten.
    const int start = close - rlen + 1;
    for (int k = 0; k < rlen; ++k) PUT(line, start + k, result[k]);
    pos = start;
  } else {
    // Too long to end at the closing column, the expansion starts a new line followed by the
    // remaining text. What stood before the group is dropped, so `pos` returns to 1 and `len` is
    // measured again.
    std::string rebuilt = result + " " + SLICE(line, close + 1, kLineWidth);
    rebuilt.resize(kLineWidth, ' ');
    line = rebuilt;
    pos = 1;
    len = std::min(TRIMLEN(line) + 1, kLineWidth);
  }
  if (job.TRACEFLAG & 1) jobcontrol::CHANNEL(job, job.LISTUNIT) << line.substr(0, TRIMLEN(line)) << '\n';
  return true;
}

}  // namespace korvane::model
