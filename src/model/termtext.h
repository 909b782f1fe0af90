// Text-level pieces of the model-term parser: the compound-term iterator (A*B, A/B), the
// A.(B C D) rewriting, signed literals, and 1-based character access to command lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/records.h"

namespace korvane {
struct Job;
}

namespace korvane::model {

inline constexpr int kLineWidth = 200;  // width of a command line

// Character p (1-based) of a line; a blank beyond its end.
inline char AT(std::string_view s, int p) {
  return p >= 1 && p <= static_cast<int>(s.size()) ? s[p - 1] : ' ';
}
// Stores c at position p (1-based), padding the line with blanks when it is shorter.
inline void PUT(std::string& s, int p, char c) {
  if (p < 1) return;
  if (static_cast<int>(s.size()) < p) s.resize(p, ' ');
  s[p - 1] = c;
}
// Text from position a to b (1-based, inclusive), blanks beyond the end.
std::string SLICE(std::string_view s, int a, int b);
// Length of the text without trailing blanks.
int TRIMLEN(std::string_view s);
std::string TRIM(std::string_view s);

// A signed number at the start of the text: optional "+", optional "-", then digits and
// decimal points; stops at the first other character. Without a point both results are the
// signed integer; with one, the real has as many decimals as digits follow the first point
// and the integer is the real truncated.
void PARSESIGNED(std::string_view text, std::int32_t& ivalue, double& rvalue);

// Compound-term iterator. Mode 0 factorial ("*"), 1 nesting ("/"), 2 continue. On the first
// call (state idle) the separators of `text` at depth 0 (at most 6) are rewritten "." in the
// line itself, `text` being the term's columns first..last of `line`. Returns the next piece.
std::string NEXTSUBTERM(SUBTERMSTATE& st, std::string& line, int first, int last, int mode);

// Rewrites A.(B C D) at or after `pos` in `line` into A.B A.C A.D; `len` is the line's scan
// bound. Returns false (after queuing the Abort) when no closing ")" follows.
bool EXPANDNESTING(Job& job, std::string& line, int& len, int& pos);

}  // namespace korvane::model
