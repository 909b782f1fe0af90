// Derived variable-table entries: interactions, design functions and variance functions,
// with the keyword tables by which the term parser recognises them.
#include "model/functerms.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "jobcontrol/job.h"
#include "model/deps.h"
#include "model/termtext.h"

namespace korvane::model {

using datainput::kDesignFunction;
using datainput::kInteraction;
using datainput::kVarianceFunction;
using datainput::VarWord;
using jobcontrol::kAbort;
using jobcontrol::kError;
using jobcontrol::QUEUEMESSAGE;

namespace {

// A text shorter than the prefix compares unequal, so callers need no length check of their own.
bool begins(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A count written as a function's argument (knots, degree, extra levels). Values past any
// level count a term can have are held at kLargestCount, so that the sums made of them cannot
// overflow and the workspace check refuses the term with its message.
constexpr double kLargestCount = 1.0e9;
// The fraction is dropped after the clamp: 3.9 gives 3, and 5e12 gives 1000000000.
std::int32_t countArgument(double v) { return static_cast<std::int32_t>(std::clamp(v, -kLargestCount, kLargestCount)); }

}  // namespace

// The product is formed in 64 bits because two valid counts can pass 32 bits: 100000 by 50000 is
// 5000000000. The limit is the smaller of the workspace and kLargestCount, so the count returned
// after an Abort still fits the level word.
std::int32_t PRODUCTLEVELS(Job& job, std::int32_t a, std::int32_t b, std::string_view name) {
  const std::int64_t levels = std::int64_t{VLEVELS(job, a)} * VLEVELS(job, b);
  const std::int64_t limit = std::min(job.work.WORKSIZE, static_cast<std::int64_t>(kLargestCount));
  if (levels <= limit) return static_cast<std::int32_t>(levels);
  QUEUEMESSAGE(job, "Term " + std::string(name.substr(0, 40)) + " has " + std::to_string(levels) + " levels,", kAbort);
  QUEUEMESSAGE(job, "more than the workspace holds (" + std::to_string(limit) + " elements)", kAbort);
  return static_cast<std::int32_t>(limit);
}

// A product over the limit still gets its entry and number, so the return value does not show that
// an Abort was queued.
std::int32_t MAKEINTERACTION(Job& job, std::int32_t a, std::int32_t b, std::string_view name) {
  return APPENDVAR(job, 6, PRODUCTLEVELS(job, a, b, name), a, b, 1.0f, name);
}

namespace {

// Fills entry e as the design function `text`; false when the text names none.
bool designEntry(Job& job, std::int32_t e, std::int32_t x, double& v, std::string_view text) {
  const std::int32_t lx = x >= 1 ? VLEVELS(job, x) : 0;
  std::int32_t levels = 0, code = 0, w3 = x >= 1 ? VWORD(job, x, VarWord::kColumn) : 0;
  float w9 = 0.0f;
  auto is = [&](std::string_view p) { return begins(text, p); };
  // Each keyword is tested together with its "(", so c( does not catch con( or cos(. The entry is
  // written only once a branch has matched; after a false return it is still blank for
  // varianceEntry.
  if (is("c(")) {
    levels = lx - 1, code = 2;
  } else if (is("con(")) {
    levels = lx - 1, code = 4;
  } else if (is("at(") || is("dev(") || is("lin(")) {
    levels = 1, code = 3, w9 = static_cast<float>(v);
  } else if (is("log(") || is("sqrt(") || is("sat(") || is("tr(")) {
    levels = 1, code = is("log(") ? 4 : is("sqrt(") ? 5 : 4, w9 = static_cast<float>(v);
    // The standard deviation of tr( is |v| times that of x: v = -2 over a deviation of 1.5 gives
    // 3.
    if (is("tr(") && x >= 1)
      SETVREAL(job, e, VarWord::kStdDev, static_cast<float>(std::abs(v)) * VREAL(job, x, VarWord::kStdDev));
  } else if (is("ide(") || (is("id(") && x >= 1)) {
    levels = lx, code = 4;
  } else if (is("uni(") && x >= 1) {
    levels = NRECORDS(job), code = 4, w9 = static_cast<float>(v);
  } else if (is("xtd(") && x >= 1) {
    // An argument of 1 or less adds one level: over 10 levels, v = 3 gives 13 and v = 0 gives 11.
    levels = lx + (v > 1 ? countArgument(v) : 1), code = 4;
  } else if (is("ref(")) {
    levels = lx, w9 = static_cast<float>(v);
    VWORD(job, e, VarWord::kSkip) = static_cast<std::int32_t>(std::lround(v));
    if (lx < 2) QUEUEMESSAGE(job, VNAME(job, x) + " is expected to be a factor!", kError);
  } else if (is("spl(")) {
    // Fewer than 3 knots means the default of 10. The term has two levels fewer than knots (10
    // knots, 8 levels), so the knot count itself is kept in the kDate word.
    const std::int32_t k = v >= 3 ? countArgument(v) : 10;
    levels = k - 2;
    VWORD(job, e, VarWord::kDate) = k;
  } else if (is("and(")) {
    // The third word holds x itself here, not the data column of x; checkAndTerm reads it to find
    // the variable whose levels it may raise.
    if (v == 0.0) v = 1.0;
    levels = lx, w3 = x, w9 = static_cast<float>(v);
  } else if (is("fac(")) {
    // A provisional count: the classes are known only after the data are read, when FORMFACFN
    // forms them.
    levels = 99;
  } else if (is("leg(") || is("pol(")) {
    // A degree of 3 gives 4 levels; -3 gives 3, one level fewer than the positive degree.
    levels = v >= 0 ? countArgument(v) + 1 : countArgument(-v);
  } else if (is("sin(") || is("cos(")) {
    levels = 1, w3 = x, w9 = static_cast<float>(v);
  } else {
    return false;
  }
  VWORD(job, e, VarWord::kKind) = kDesignFunction;
  VWORD(job, e, VarWord::kLevels) = levels;
  VWORD(job, e, VarWord::kColumn) = w3;
  VWORD(job, e, VarWord::kTable) = x;
  VWORD(job, e, VarWord::kPrune) = code;
  SETVREAL(job, e, VarWord::kMean, w9);
  return true;
}

// The digit just before "(" of an fa/rr text (its order), 1 when there is none.
std::int32_t orderDigit(std::string_view text) {
  // Only the one character before "(" is looked at: "xfa2(" gives 2, while "rr(" has a letter
  // there and gives 1.
  const auto open = text.find('(');
  if (open == std::string_view::npos || open == 0) return 1;
  const char c = text[open - 1];
  return c >= '1' && c <= '9' ? c - '0' : 1;
}

// Fills entry e as the variance function `text`; false when its code is unknown.
bool varianceEntry(Job& job, std::int32_t e, std::int32_t x, std::int32_t variant,
                   std::int32_t& strcode, double v, std::string_view text) {
  // This test comes before any write, so a refused text leaves the entry blank for designEntry.
  if (text.size() < 2 || VARIANCECODES.find(text.substr(0, 2)) == std::string_view::npos) return false;
  // Without a variable, x is minus the size written in the term: x = -12 gives 12 levels.
  std::int32_t levels = x >= 1 ? VLEVELS(job, x) : -x;
  std::int32_t w3 = 0;
  // An interaction has no single data column, so its own entry number is stored; so it is for a
  // variable whose column word is below 1.
  if (x >= 1)
    w3 = VKIND(job, x) == kInteraction
             ? x
             : (VWORD(job, x, VarWord::kColumn) >= 1 ? VWORD(job, x, VarWord::kColumn) : x);
  // These structures carry one extra level per factor: xfa2 over 10 levels has 12.
  if (begins(text, "xf") || begins(text, "rr")) levels += orderDigit(text);
  VWORD(job, e, VarWord::kKind) = kVarianceFunction;
  VWORD(job, e, VarWord::kColumn) = w3;
  VWORD(job, e, VarWord::kTable) = x >= 1 ? x : 0;
  VWORD(job, e, VarWord::kDate) = variant;
  VWORD(job, e, VarWord::kPrune) = 2;
  // The term's string numbers are packed two digits each, lowest first: 1203 gives this entry 3
  // and leaves 12 for the next variance function. The caller's variable is changed.
  VWORD(job, e, VarWord::kSkip) = strcode % 100;
  strcode /= 100;
  SETVREAL(job, e, VarWord::kMean, static_cast<float>(v));
  if (text[0] == 'g') {
    // giv/grm: the matrix number is written between the fourth character and "(".
    const auto open = text.find('(');
    // "giv(" has nothing between the name and the bracket and means matrix 1; "grm2(" means matrix
    // 2. A number below 1 is also taken as 1.
    std::int32_t m = 1;
    if (open != std::string_view::npos && open > 3) {
      double r = 0;
      PARSESIGNED(text.substr(3, open - 3), m, r);
      if (m < 1) m = 1;
    }
    // Matrix m is held at position m + 1, so m must stay below the matrix count: with a count of
    // 3, only matrices 1 and 2 can be named.
    if (m < NRELMATS(job)) {
      const std::int32_t order = RELMATORDER(job, m + 1);
      if (x >= 1 && order < VLEVELS(job, x))
        QUEUEMESSAGE(job, "GRM matrix is too small for " + std::string(text), kAbort);
      // The matrix order replaces the level count, so a factor of 80 levels with a matrix of order
      // 100 gets 100 levels.
      levels = order;
    } else {
      QUEUEMESSAGE(job, "No GRM matrix defined for " + std::string(text), kAbort);
    }
  }
  VWORD(job, e, VarWord::kLevels) = levels;
  return true;
}

}  // namespace

// The blank entry is appended first because both fillers write into it by number. A repeat of the
// last entry's name returns early and leaves strcode undivided.
std::int32_t MAKEFUNCTERM(Job& job, std::int32_t x, std::int32_t code, std::int32_t& strcode,
                          double v, std::string_view text) {
  const std::int32_t last = NVARS(job);
  if (last >= 1 && VNAME(job, last) == text) return last;
  const std::int32_t e = APPENDVAR(job, 0, 0, 0, 0, 0.0f, text);
  const std::int32_t variant = code < 0 ? 0 : code;
  // The order decides texts that both fillers accept: "fac(" begins with the variance code "fa"
  // and "con(" with "co". With code 0 they become variance functions, otherwise design functions.
  const bool made = code == 0 ? (varianceEntry(job, e, x, variant, strcode, v, text) ||
                                 designEntry(job, e, x, v, text))
                              : (designEntry(job, e, x, v, text) ||
                                 varianceEntry(job, e, x, variant, strcode, v, text));
  if (made) return e;
  std::cout << ' ' << (code == 0 ? "E35 " : "") << "Undefined model function " << text << '\n';
  QUEUEMESSAGE(job, "Undefined model function " + std::string(text), kAbort);
  // Left in place, the blank entry would match the same text at the next call and be returned as
  // if it had been made.
  REMOVELASTVAR(job);
  return 0;
}

}  // namespace korvane::model
