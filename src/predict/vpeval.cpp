// Evaluation of the VPREDICT directives after the fit: the component table, the delta-method
// propagation (linear functions, ratios, correlations, products, square roots, copies), the
// directives F/P, C, D, H, R, S, V, W, X, K and M, the conversion of coruh, xfa/fa and rr
// blocks into unstructured matrices, tracing ("?"), and the .kvp, XML and R outputs.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/output.h"
#include "jobcontrol/rfile.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/xml.h"
#include "predict/internal.h"
#include "predict/vpredict.h"

namespace korvane::predict {

namespace {

using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;
using jobcontrol::padText;
using jobcontrol::trimRight;

constexpr std::int32_t kCapacityPerParameter = 10, kCapacityExtra = 100, kCapacityLimit = 10000;
constexpr std::size_t kMaxTerms = 200;
constexpr std::size_t kMaxKCoefficients = 21;
constexpr std::size_t kSideLabelWidth = 20;  // label part of the W side-file names
constexpr std::size_t kLongLineNote = 120;
constexpr std::size_t kDiagonalFlagWidth = 5;  // "!DI" and the two characters after it
constexpr std::int32_t kRangeRowFactor = 1000;  // R range rows: column + 1000 x row
constexpr int kTraceWidth = 14, kTraceDigits = 6;  // traced quantities, G14.6
constexpr int kTraceRowPerLine = 5, kTraceRatioPerLine = 4;
constexpr std::size_t kKListLimit = 1000;  // values a K list may expand to before it is refused

const char* const kFailedToParse = " Failed to parse VPREDICT statement: ";
const char* const kOverflow = " VPREDICT Workspace overflow. Giving up.";

std::string trimmed(std::string_view s) {
  const std::size_t a = s.find_first_not_of(' ');
  return a == std::string_view::npos ? std::string() : std::string(trimRight(s.substr(a)));
}

// The table, its outputs and the directive being evaluated.
class Evaluator {
 public:
  Evaluator(Job& job, VPTABLE& t) : job_(job), t_(t), report_(jobcontrol::CHANNEL(job, kKvp)),
                                    screen_(jobcontrol::CHANNEL(job, kScreen)) {}

  // One directive (names already replaced). `original` is the line as read, for messages.
  void evaluate(std::string line) {
    // The first "?" and the character before it are blanked; a blank before it asks for
    // tracing of the intermediate quantities on the screen.
    trace_ = false;
    if (const std::size_t q = line.find('?'); q != std::string::npos) {
      trace_ = q > 0 && line[q - 1] == ' ';
      line[q] = ' ';
      if (q > 2) line[q - 1] = ' ';
    }
    letter_ = line[0];
    // The label starts in column 3; a line that ends before it (a lone letter) has none.
    const std::size_t start = std::min<std::size_t>(2, line.size());
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    label_ = line.substr(start, std::min(end - start, kVpDirectiveLabelWidth));
    expr_ = end < line.size() ? line.substr(end + 1) : std::string();
    line_ = trimmed(line);
    // "D N" without a label: the number stands where the label would.
    if (letter_ == 'D' && trimmed(expr_).empty()) expr_ = label_;
    if (trimmed(expr_).empty() && letter_ != 'W') return failed();
    switch (letter_) {
      case 'F': case 'P': linear(); break;
      case 'C': copy(); break;
      case 'D': discard(); break;
      case 'H': ratio(); break;
      case 'R': correlation(); break;
      case 'S': squareRoots(); break;
      case 'V': convertStructure(); break;
      case 'W': sideFiles(); break;
      case 'X': products(); break;
      case 'K': kVector(); break;
      case 'M': kSk(); break;
    }
  }

  // The component table and the K-vector labels share VPCAP entries.
  std::int32_t room() const { return t_.VPCAP - static_cast<std::int32_t>(kvectors_.size()); }
  // Whether `count` more components fit; writes the overflow message when not.
  bool roomFor(std::int32_t count) {
    if (n() + count <= room()) return true;
    report_ << kOverflow << '\n';
    return false;
  }
  bool full() const { return t_.NVPCOMP >= room(); }
  void setDiagonalOnly(bool d) { diagonalOnly_ = d; }

  // Row of the XML element and the R frame.
  void WRITEVPROW(std::int32_t position, std::string_view label, double value, double se, std::string_view comment) {
    jobcontrol::XMLINTEGER(job_, "ParameterPosition", position);
    jobcontrol::XMLELEMENT(job_, "ParameterLabel", trimRight(label));
    jobcontrol::XMLREAL(job_, "ParameterValue", value, false);
    jobcontrol::XMLREAL(job_, "ParameterSE", se, false);
    if (!trimRight(comment).empty()) jobcontrol::XMLELEMENT(job_, "ParameterComment", trimRight(comment));
    if (jobcontrol::CHANNELOPEN(job_, kRFile))
      jobcontrol::RFRAMEROW(job_, fmtI(position, 0) + "," + jobcontrol::RQUOTE(trimRight(label)) + "," +
                                      trimmed(fmtG(value, 16, 6)) + "," + trimmed(fmtG(se, 16, 6)) + "," +
                                      jobcontrol::RQUOTE(trimRight(comment)));
  }

  double signedSE(std::int32_t k) const {
    const double v = t_.V(k, k);
    return v < 0 ? -std::sqrt(-v) : std::sqrt(v);
  }

  // The general result line of component k and its row.
  void resultLine(std::int32_t k, std::string_view comment, bool toScreen) {
    const std::string l = fmtI(k, 4) + " " + padText(t_.label(k), kVpLabelWidth) + fmtG(t_.value(k), 14, 5) +
                          fmtG(signedSE(k), 14, 5) + std::string(comment);
    report_ << l << '\n';
    if (toScreen) screen_ << l << '\n';
    WRITEVPROW(k, t_.label(k), t_.value(k), signedSE(k), comment);
  }

 private:
  Job& job_;
  VPTABLE& t_;
  std::ostream& report_;
  std::ostream& screen_;
  char letter_ = ' ';
  std::string label_, expr_, line_;
  bool diagonalOnly_ = false;
  bool trace_ = false;  // "?" in the directive: intermediate quantities to the screen
  std::vector<std::vector<double>> kvectors_;  // K vectors, in the order given; labels in the table

  std::int32_t n() const { return t_.NVPCOMP; }

  void failed() {
    report_ << kFailedToParse << line_ << '\n';
    screen_ << kFailedToParse << line_ << '\n';
  }

  // A new component n + 1 with the directive's label; its row is zero.
  std::int32_t newComponent(double value) {
    const std::int32_t k = ++t_.NVPCOMP;
    t_.VPLABELS.resize(static_cast<std::size_t>(k));
    t_.VPVALUES.resize(static_cast<std::size_t>(k));
    t_.VPLABELS[k - 1] = padText(label_, kVpLabelWidth);
    t_.VPVALUES[k - 1] = value;
    t_.VPVARMAT.resize(static_cast<std::size_t>(k) * (k + 1) / 2, 0.0);
    for (std::int32_t j = 1; j <= k; ++j) t_.V(k, j) = 0.0;
    return k;
  }

  // Quantities of a traced directive to the screen, `perLine` to a line (G14.6).
  void trace(std::string_view title, const std::vector<double>& values, int perLine) {
    if (!trace_) return;
    screen_ << title << '\n';
    for (std::size_t i = 0; i < values.size(); ++i)
      screen_ << fmtG(values[i], kTraceWidth, kTraceDigits) << ((i + 1) % perLine == 0 || i + 1 == values.size() ? "\n" : "");
  }

  // Type 1: the linear function c'v (+ constant) as a new component.
  std::int32_t linearFunction(const std::vector<double>& c, double constant) {
    double value = constant;
    for (std::int32_t k = 1; k <= n(); ++k) value += c[k - 1] * t_.value(k);
    return linearized(c, value);
  }

  // A new component with the given value whose first-order change is c' (change of
  // components 1..n): its covariances c'V and its variance c'Vc. Entries of c beyond its
  // size count as zero; only the non-zero ones are visited.
  std::int32_t linearized(const std::vector<double>& c, double value) {
    const std::int32_t m = n();
    std::vector<std::int32_t> used;
    for (std::int32_t j = 1; j <= std::min<std::int32_t>(m, static_cast<std::int32_t>(c.size())); ++j)
      if (c[j - 1] != 0.0) used.push_back(j);
    const std::int32_t k = newComponent(value);
    double variance = 0.0;
    for (std::int32_t i = 1; i <= m; ++i) {
      double cov = 0.0;
      for (const std::int32_t j : used) cov += c[j - 1] * t_.V(j, i);
      t_.V(k, i) = cov;
    }
    for (const std::int32_t i : used) variance += c[i - 1] * t_.V(k, i);
    t_.V(k, k) = variance;
    if (trace_) {
      std::vector<double> row(static_cast<std::size_t>(k));
      for (std::int32_t j = 1; j <= k; ++j) row[j - 1] = t_.V(k, j);
      trace(" V(V)", row, kTraceRowPerLine);
    }
    return k;
  }

  // Type 4: the product of components a and b as a new component.
  std::int32_t product(std::int32_t a, std::int32_t b) {
    const double va = t_.value(a), vb = t_.value(b);
    const std::int32_t m = n();
    const std::int32_t k = newComponent(va * vb);
    for (std::int32_t j = 1; j <= m; ++j) t_.V(k, j) = vb * t_.V(a, j) + va * t_.V(b, j);
    t_.V(k, k) = t_.V(a, a) * vb * vb + 2 * t_.V(a, b) * va * vb + t_.V(b, b) * va * va;
    return k;
  }

  // The square root of component a (of its magnitude) as a new component.
  std::int32_t VPSQRT(std::int32_t a) {
    const double va = t_.value(a);
    if (va < 0) report_ << " Error: SQRT(" << fmtF(va, 13, 4) << ") is invalid. Sign is ignored.\n";
    const double s = std::sqrt(std::abs(va));
    const std::int32_t m = n();
    const std::int32_t k = newComponent(s);
    for (std::int32_t j = 1; j <= m; ++j) t_.V(k, j) = t_.V(j, a) / (2 * s);
    t_.V(k, k) = t_.V(a, a) / (4 * s * s);
    return k;
  }

  // Type 5: component s copied to position to (to <= n + 1).
  void copyComponent(std::int32_t s, std::int32_t to) {
    if (to > n() + 1 || s > n() || s < 1 || to < 1) {
      std::cerr << " Cannot copy parameter " << s << " to parameter " << to << ": Now have " << n() << '\n';
      return;
    }
    if (to == n() + 1) newComponent(0.0);
    if (s == to) return;
    t_.VPVALUES[to - 1] = t_.value(s);
    for (std::int32_t j = 1; j <= n(); ++j)
      if (j != to) t_.V(to, j) = t_.V(s, j);
    t_.V(to, to) = t_.V(s, s);
  }

  // Type 2: v_c / v_d and its standard error (both 0 when not defined).
  void ratioOf(std::int32_t c, std::int32_t d, double& g, double& se) {
    const double vc = t_.value(c), vd = t_.value(d);
    g = se = 0.0;
    if (vc == 0.0 || !(vd > 0.0)) return;
    g = vc / vd;
    const double s2 = g * g * (t_.V(c, c) / (vc * vc) + t_.V(d, d) / (vd * vd) - 2 * t_.V(c, d) / (vc * vd));
    se = s2 > 0 ? std::sqrt(s2) : s2;
    trace(" V(H2)", {s2, g, vc, t_.V(c, c), vd, t_.V(d, d), t_.V(c, d)}, kTraceRatioPerLine);
  }

  // Type 3: the correlation of covariance c with variances d and e, and its standard error.
  void correlationOf(std::int32_t c, std::int32_t d, std::int32_t e, double& r, double& se) {
    const double vc = t_.value(c), vd = t_.value(d), ve = t_.value(e);
    r = se = 0.0;
    if (!(vd > 0.0) || !(ve > 0.0)) return;
    r = vc / std::sqrt(vd * ve);
    const double a = 1.0 / std::sqrt(vd * ve), b = -r / (2 * vd), f = -r / (2 * ve);
    const double s2 = a * a * t_.V(c, c) + b * b * t_.V(d, d) + f * f * t_.V(e, e) +
                      2 * (a * b * t_.V(c, d) + a * f * t_.V(c, e) + b * f * t_.V(d, e));
    se = s2 > 0 ? std::sqrt(s2) : s2;
    trace(" V(R)",
          {s2, a * a * t_.V(c, c), b * b * t_.V(d, d), f * f * t_.V(e, e), 2 * a * b * t_.V(c, d),
           2 * a * f * t_.V(c, e), 2 * b * f * t_.V(d, e)},
          kTraceRowPerLine);
  }

  // i or i:j at the start of `text`; the rest after it. False when no number is there.
  static bool operands(std::string& text, std::int32_t& first, std::int32_t& last) {
    const char* end = nullptr;
    std::int32_t a = 0;
    if (!READINT32(text.c_str(), end, a)) return false;
    std::string rest = end;
    first = last = a;
    const std::size_t nb = rest.find_first_not_of(' ');
    if (nb != std::string::npos && rest[nb] == ':') {
      std::int32_t b = 0;
      if (READINT32(rest.c_str() + nb + 1, end, b)) {
        last = b;
        rest = end;
      }
    }
    text = rest;
    return true;
  }

  // Reads whole numbers separated by blanks; false when anything else is met.
  static bool numbers(const std::string& text, std::vector<std::int32_t>& out) {
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
      const char* end = nullptr;
      std::int32_t v = 0;
      if (!READINT32(w.c_str(), end, v) || *end != '\0') return false;
      out.push_back(v);
    }
    return true;
  }

  // --- F and P ---------------------------------------------------------------------------
  struct Term {
    std::int32_t first = 0, last = 0;  // 0: the constant term
    double coefficient = 1.0;
  };

  bool parseTerms(std::vector<Term>& terms) {
    const std::string& e = expr_;
    std::size_t i = 0;
    auto bad = [&] {
      report_ << jobcontrol::FreeLine().add("Error at").add(line_.substr(0, line_.size() - (e.size() - i))).str()
              << '\n';
      return false;
    };
    while (i < e.size()) {
      if (e[i] == ' ' || e[i] == '+') { ++i; continue; }
      bool negative = false;
      if (e[i] == '-') { negative = true; ++i; while (i < e.size() && e[i] == ' ') ++i; }
      if (i >= e.size() || !std::isdigit(static_cast<unsigned char>(e[i]))) return bad();
      Term t;
      // A component number past the integers cannot be read: an error at the number.
      auto number = [&](std::int32_t& value) {
        const char* end = nullptr;
        if (!READINT32(e.c_str() + i, end, value)) return false;
        i = static_cast<std::size_t>(end - e.c_str());
        return true;
      };
      if (!number(t.first)) return bad();
      t.last = t.first;
      if (i < e.size() && e[i] == ':') {
        if (++i >= e.size() || !std::isdigit(static_cast<unsigned char>(e[i])) || !number(t.last)) return bad();
      }
      if (i < e.size() && e[i] == '*') {
        char* end = nullptr;
        t.coefficient = static_cast<float>(std::strtod(e.c_str() + i + 1, &end));
        if (end == e.c_str() + i + 1) { ++i; return bad(); }
        i = static_cast<std::size_t>(end - e.c_str());
      }
      if (i < e.size() && e[i] != ' ' && e[i] != '+' && e[i] != '-') return bad();
      if (negative) t.coefficient = -t.coefficient;
      if (t.first > n()) t.first = t.last = 0;  // beyond the table: the constant term
      terms.push_back(t);
      if (terms.size() > kMaxTerms) return false;
    }
    return !terms.empty();
  }

  // A later term on a component replaces the coefficient of an earlier one rather than adding
  // to it, so a component named by two terms of one function (in any round of its ranges) is
  // warned of, once: the user most likely meant a sum. Component 0 is the constant term.
  void warnGivenTwice(std::int32_t k, std::vector<std::int32_t>& warned) {
    if (std::find(warned.begin(), warned.end(), k) != warned.end()) return;
    warned.push_back(k);
    const std::string what = k == 0 ? std::string("the constant term")
                                    : "component " + fmtI(k, 0) + " (" + std::string(trimRight(t_.label(k))) + ")";
    report_ << " Warning: " << what << " is given twice in \"" << line_
            << "\"; the later coefficient replaces the earlier one.\n";
  }

  void linear() {
    std::vector<Term> terms;
    if (!parseTerms(terms)) return;
    if (label_.find('.') != std::string::npos)
      report_ << " Warning: The use of . in this name may cause problems. " << label_ << '\n';
    std::vector<std::int32_t> warned;
    for (bool more = true; more;) {
      more = false;
      std::vector<double> c(static_cast<std::size_t>(n()), 0.0);
      std::vector<char> given(static_cast<std::size_t>(n()) + 1, 0);
      double constant = 0.0;
      for (Term& term : terms) {
        if (given[term.first]) warnGivenTwice(term.first, warned);
        given[term.first] = 1;
        if (term.first == 0) {
          constant = term.coefficient;
          continue;
        }
        c[term.first - 1] = term.coefficient;
        if (term.first < term.last) {
          ++term.first;
          more = true;
        }
      }
      if (trace_) {
        for (std::int32_t k = 1; k <= n(); ++k) screen_ << fmtI(k, 5) << fmtF(c[k - 1], 8, 2) << fmtG(t_.value(k), 12, 5);
        screen_ << '\n';
      }
      const std::int32_t k = linearFunction(c, constant);
      if (n() >= room()) return failed();
      resultLine(k, t_.V(k, k) > 0 ? "" : " Non estimable", true);
    }
  }

  // --- C and D ----------------------------------------------------------------------------
  void copy() {
    const std::size_t eq = expr_.find('=');
    if (eq == std::string::npos) {
      report_ << " Warning: Expected \"C label I[:II]=J[:JJ] but found: " << line_.substr(0, 10) << '\n';
      return;
    }
    std::string left = expr_.substr(0, eq), right = expr_.substr(eq + 1);
    std::int32_t I, II, J, JJ;
    if (!operands(left, I, II) || !operands(right, J, JJ)) return failed();
    for (;; ++I, J = std::min(J + 1, JJ)) {
      if (J < 1 || J > n() || I < 1 || I > n() + 1) return failed();
      copyComponent(J, I);
      t_.VPLABELS[I - 1] = t_.VPLABELS[J - 1];
      const std::string l = fmtI(I, 4) + " " + padText(t_.label(I), kVpLabelWidth) + fmtG(t_.value(I), 14, 5) +
                            fmtG(signedSE(I), 14, 5);
      report_ << l << '\n';
      screen_ << l << '\n';
      WRITEVPROW(I, label_, t_.value(I), signedSE(I), "Product ");
      if (I >= II) break;
    }
  }

  void discard() {
    std::vector<std::int32_t> v;
    if (!numbers(expr_, v) || v.empty() || v[0] < 1 || v[0] > n()) return;
    report_ << " Discard components " << v[0] << " to " << n() << '\n';
    t_.NVPCOMP = v[0] - 1;
    t_.VPLABELS.resize(static_cast<std::size_t>(n()));
    t_.VPVALUES.resize(static_cast<std::size_t>(n()));
    t_.VPVARMAT.resize(static_cast<std::size_t>(n()) * (n() + 1) / 2);
  }

  // --- H and R ----------------------------------------------------------------------------
  bool distinctInRange(std::initializer_list<std::int32_t> ks) const {
    for (auto a = ks.begin(); a != ks.end(); ++a) {
      if (*a < 1 || *a > n()) return false;
      for (auto b = ks.begin(); b != a; ++b)
        if (*a == *b) return false;
    }
    return true;
  }

  void ratioResult(std::int32_t c, std::int32_t d) {
    double g, se;
    ratioOf(c, d, g, se);
    const std::string flag = se > 0 ? "" : " Not estimable";
    report_ << "     " << padText(label_, 12) << " = " << padText(t_.label(c), 8) << fmtI(c, 4) << '/'
            << padText(t_.label(d), 8) << fmtI(d, 4) << " =  " << fmtF(g, 14, 5) << fmtF(se, 14, 5) << flag << '\n';
    screen_ << "     " << padText(label_, 12) << " = " << padText(t_.label(c), 12) << '/' << padText(t_.label(d), 12)
            << " =      " << fmtF(g, 10, 4) << fmtF(se, 10, 4) << flag << '\n';
    WRITEVPROW(-1, label_, g, se, se > 0 ? "Heritability " : "Heritability, Not estimable");
  }

  void ratio() {
    std::string e = expr_;
    const std::size_t colons = static_cast<std::size_t>(std::count(e.begin(), e.end(), ':'));
    if (const std::size_t slash = e.find('/'); slash != std::string::npos) e[slash] = ' ';
    if (colons == 1) {
      report_ << jobcontrol::FreeLine().add("Failed to parse").add(line_).str() << '\n';
      return;
    }
    for (char& ch : e)
      if (ch == ':') ch = ' ';
    std::vector<std::int32_t> v;
    if (!numbers(e, v) || v.size() != (colons == 2 ? 4u : 2u)) return failed();
    if (colons == 0) {
      if (!distinctInRange({v[0], v[1]})) return failed();
      return ratioResult(v[0], v[1]);
    }
    // Diagonal positions of two packed lower triangles starting at a and c.
    for (std::int32_t a = v[0], c = v[2], step = 2; a <= v[1]; a += step, c += step, ++step) {
      if (!distinctInRange({a, c})) return failed();
      ratioResult(a, c);
    }
  }

  void correlation() {
    std::string e = expr_;
    std::vector<std::int32_t> v;
    if (e.find(':') != std::string::npos) {
      std::int32_t a, b;
      if (!operands(e, a, b) || !(a < b) || a < 1 || b > n()) return failed();
      return correlationBlock(a, b);
    }
    if (!numbers(e, v) || v.size() != 3 || !distinctInRange({v[0], v[1], v[2]})) return failed();
    const std::int32_t p = v[0], q = v[1], s = v[2];
    double r, se;
    correlationOf(q, p, s, r, se);
    report_ << "     " << padText(label_, 12) << " = " << padText(t_.label(q), 8) << "/SQR[" << padText(t_.label(p), 8)
            << '*' << padText(t_.label(s), 8) << "]= " << fmtF(r, 14, 4) << fmtF(se, 14, 4)
            << (se > 0 ? "" : " Not estimable") << '\n';
    WRITEVPROW(-1, label_, r, se, se > 0 ? "Correlation " : "Correlation, No estimable ");
  }

  // Every covariance of an unstructured block stored row by row from component a.
  void correlationBlock(std::int32_t a, std::int32_t b) {
    auto diag = [a](std::int32_t i) { return a + i * (i + 1) / 2 - 1; };
    for (std::int32_t i = 2; diag(i) <= b; ++i)
      for (std::int32_t j = 1; j < i; ++j) {
        const std::int32_t c = a + i * (i - 1) / 2 + j - 1, dj = diag(j), di = diag(i);
        double r, se;
        correlationOf(c, dj, di, r, se);
        report_ << "     " << padText(label_, 6) << fmtI(i, 3) << fmtI(j, 3) << " = " << padText(t_.label(c), 5)
                << fmtI(c, 3) << "/SQR[" << padText(t_.label(dj), 5) << fmtI(dj, 3) << '*' << padText(t_.label(di), 5)
                << fmtI(di, 3) << "]= " << fmtF(r, 10, 4) << fmtF(se, 14, 4) << (se > 0 ? "" : " Not estimable")
                << '\n';
        WRITEVPROW(j + kRangeRowFactor * i, label_, r, se, se > 0 ? "Correlation " : "Correlation, Not estimable ");
      }
  }

  // --- S and X ----------------------------------------------------------------------------
  void squareRoots() {
    std::string e = expr_;
    std::int32_t u, w;
    if (!operands(e, u, w) || u < 1 || w > n() || w < u) return failed();
    if (isCoruh(u, w)) return convertCoruh(u, w);
    if (code(u, kCorrelationCode.size()) == kCorrelationCode) return notRecognised(u, w, "CORUH");
    for (std::int32_t k = u; k <= w; ++k) {
      if (n() + 1 > room()) {
        report_ << kOverflow << '\n';
        return;
      }
      const std::int32_t s = VPSQRT(k);
      report_ << fmtI(s, 4) << ' ' << padText(label_, 12) << " = SQRT(" << trimRight(padText(t_.label(k), 12))
              << fmtI(k, 4) << ") =       " << fmtF(t_.value(s), 10, 4) << fmtF(signedSE(s), 10, 4) << '\n';
      WRITEVPROW(s, label_, t_.value(s), signedSE(s), "SquareRoot ");
    }
  }

  void products() {
    std::string e = expr_;
    std::int32_t I, II, J, JJ;
    if (!operands(e, I, II)) return failed();
    const std::size_t star = e.find('*');
    if (trimmed(e).empty()) return convertFactorAnalytic(I, II);
    if (star == std::string::npos) {
      report_ << " Warning: Expected \"X label I[:II]*J[:JJ] but found: " << line_.substr(0, 10) << '\n';
      return;
    }
    std::string right = e.substr(star + 1);
    if (!operands(right, J, JJ)) return failed();
    for (auto [a, b] : {std::pair{I, II}, std::pair{J, JJ}})
      if (b > n()) report_ << " Error: Invalid Range " << a << ':' << b << " extends beyond " << n() << '\n';
    for (; I <= II && I >= 1 && I <= n() && J >= 1 && J <= n(); ++I, J = std::min(J + 1, JJ)) {
      if (n() + 1 > room()) {
        report_ << kOverflow << '\n';
        return;
      }
      const std::int32_t k = product(I, J);
      const double se = std::sqrt(std::max(t_.V(k, k), 0.0));
      report_ << fmtI(k, 4) << ' ' << padText(label_, 12) << " = " << trimRight(padText(t_.label(I), 12)) << fmtI(I, 4)
              << " x " << trimRight(padText(t_.label(J), 12)) << fmtI(J, 4) << " =       " << fmtF(t_.value(k), 10, 4)
              << fmtF(se, 10, 4) << '\n';
      WRITEVPROW(k, label_, t_.value(k), se, "XFA=>US ");
    }
  }

  // --- Structure conversions --------------------------------------------------------------
  static constexpr std::string_view kCorrelationCode = "R    1 ", kFirstVarianceCode = "V    1 ",
                                    kVarianceCode = "V ";

  // The structure code of component k (characters 41 on of its label).
  std::string_view code(std::int32_t k, std::size_t width) const {
    return std::string_view(t_.label(k)).substr(std::min(kVpCodeColumn, t_.label(k).size()), width);
  }

  // Components u..w as a coruh block: the correlation, then at least two variances.
  bool isCoruh(std::int32_t u, std::int32_t w) const {
    return u >= 1 && w <= n() && w >= u + 2 && code(u, kCorrelationCode.size()) == kCorrelationCode &&
           code(u + 1, kFirstVarianceCode.size()) == kFirstVarianceCode && code(w, kVarianceCode.size()) == kVarianceCode;
  }

  void notRecognised(std::int32_t u, std::int32_t w, std::string_view structure) {
    report_ << " Error: Components" << fmtI(u, 4) << ':' << fmtI(w, 4) << " [" << trimRight(t_.label(std::clamp(u, 1, n())))
            << ": " << trimRight(t_.label(std::clamp(w, 1, n()))) << "]\n        are not recognised as a complete "
            << structure << " structure!\n";
  }

  // rho sigma_i sigma_j off the diagonal and sigma2_i on it, for the m variances after the
  // correlation u, in packed row order; each element is propagated from rho, sigma2_i and
  // sigma2_j to first order.
  void convertCoruh(std::int32_t u, std::int32_t w) {
    const std::int32_t m = w - u;
    if (!roomFor(m * (m + 1) / 2)) return;
    const double rho = t_.value(u);
    std::vector<double> sigma(static_cast<std::size_t>(m) + 1);
    for (std::int32_t i = 1; i <= m; ++i) {
      const double v = t_.value(u + i);
      if (v < 0) report_ << " Error: SQRT(" << fmtF(v, 13, 4) << ") is invalid. Sign is ignored.\n";
      sigma[i] = std::sqrt(std::abs(v));
    }
    // d sigma_i / d sigma2_i, zero where the variance is zero.
    auto halfInverse = [&](std::int32_t i) { return sigma[i] > 0 ? 1.0 / (2 * sigma[i]) : 0.0; };
    for (std::int32_t i = 1; i <= m; ++i)
      for (std::int32_t j = 1; j <= i; ++j) {
        std::vector<double> g(static_cast<std::size_t>(w), 0.0);
        double value;
        if (i == j) {
          value = t_.value(u + i);
          g[u + i - 1] = 1.0;
        } else {
          value = rho * sigma[i] * sigma[j];
          g[u - 1] = sigma[i] * sigma[j];
          g[u + i - 1] = rho * sigma[j] * halfInverse(i);
          g[u + j - 1] = rho * sigma[i] * halfInverse(j);
        }
        resultLine(linearized(g, value), "CORUH==>US ", true);
      }
  }

  // The shape of a factor-analytic block read from its label: the text after the first ";"
  // begins "xfa" or "fa" (specific variances, then the loadings factor by factor) or "rr"
  // (loadings only), then the number of factors or "(" for one.
  struct FactorBlock {
    std::int32_t rows = 0, factors = 0;
    bool specific = false;
  };

  bool factorBlock(std::int32_t u, std::int32_t w, FactorBlock& b) const {
    if (u < 1 || w > n() || w < u || t_.label(u) != t_.label(w)) return false;
    const std::string& l = t_.label(u);
    const std::size_t semi = l.find(';');
    if (semi == std::string::npos) return false;
    const std::string_view s = std::string_view(l).substr(semi + 1);
    std::size_t at = 0;
    if (s.starts_with("xfa")) at = 3, b.specific = true;
    else if (s.starts_with("rr")) at = 2, b.specific = false;
    else if (s.starts_with("fa")) at = 2, b.specific = true;
    else return false;
    const char k = at < s.size() ? s[at] : ' ';
    b.factors = k == '(' ? 1 : k >= '1' && k <= '9' ? k - '0' : 0;
    const std::int32_t perRow = b.factors + (b.specific ? 1 : 0), length = w - u + 1;
    if (b.factors == 0 || length % perRow != 0) return false;
    b.rows = length / perRow;
    return true;
  }

  // Lambda Lambda' (+ Psi) of the block u..w in packed row order: element (i, j) is
  // sum_f lambda_if lambda_jf, plus psi_i on the diagonal when the block has specific variances.
  void convertFactorAnalytic(std::int32_t u, std::int32_t w) {
    FactorBlock b;
    if (!factorBlock(u, w, b)) return notRecognised(u, w, "XFA");
    const std::int32_t m = b.rows;
    if (!roomFor(m * (m + 1) / 2)) return;
    const std::int32_t loadings = u + (b.specific ? m : 0);
    auto lambda = [&](std::int32_t i, std::int32_t f) { return loadings + (f - 1) * m + i - 1; };
    for (std::int32_t i = 1; i <= m; ++i)
      for (std::int32_t j = 1; j <= i; ++j) {
        std::vector<double> g(static_cast<std::size_t>(w), 0.0);
        double value = 0.0;
        if (i == j && b.specific) {
          value = t_.value(u + i - 1);
          g[u + i - 2] = 1.0;
        }
        for (std::int32_t f = 1; f <= b.factors; ++f) {
          const std::int32_t li = lambda(i, f), lj = lambda(j, f);
          value += t_.value(li) * t_.value(lj);
          g[li - 1] += t_.value(lj);
          g[lj - 1] += t_.value(li);
        }
        resultLine(linearized(g, value), "Product ", true);
      }
  }

  // V: a coruh block as under S; otherwise, with nothing after the range, a factor-analytic one.
  void convertStructure() {
    std::string e = expr_;
    std::int32_t u, w;
    if (!operands(e, u, w)) return failed();
    if (isCoruh(u, w)) return convertCoruh(u, w);
    if (trimmed(e).empty()) convertFactorAnalytic(u, w);
  }

  // --- K and M ---------------------------------------------------------------------------
  // The coefficients of a K directive: the value-list forms of the command file (a:b ranges,
  // n*v repeats, {...} groups). The list reader works on the job's line and message queue;
  // both are put back, so a faulty list is reported here and never stops the job after its
  // fit. False when the list cannot be read or holds more than 21 values.
  bool kValues(std::vector<double>& k) {
    jobcontrol::LINESTATE savedLine = job_.line;
    jobcontrol::MSGQUEUE savedMessages = job_.messages;
    const std::int32_t savedStatus = job_.JOBSTATUS;
    job_.line.JOBLINE = padText(expr_, static_cast<std::size_t>(jobcontrol::kJobLineWidth));
    job_.line.JOBLINELEN = static_cast<std::int32_t>(trimRight(expr_).size());
    int pos = 1;
    jobcontrol::READVALUELIST(job_, pos, k, static_cast<std::int32_t>(kKListLimit));
    const bool trailing = pos >= 1 && expr_.find_first_not_of(" }", static_cast<std::size_t>(pos)) != std::string::npos;
    job_.line = std::move(savedLine);
    job_.messages = std::move(savedMessages);
    job_.JOBSTATUS = savedStatus;
    if (trailing) k.clear();
    if (k.size() > kMaxKCoefficients) {
      report_ << " Error: Failed to input " << line_.substr(0, 50) << "\n        A K vector holds at most "
              << kMaxKCoefficients << " coefficients\n";
      return false;
    }
    if (k.empty()) failed();
    return !k.empty();
  }

  void kVector() {
    std::vector<double> k;
    if (!kValues(k)) return;
    if (t_.NVPCOMP >= room() - 1) {
      report_ << " Error: Failed to input " << line_.substr(0, 50) << "\n        Space for only " << kvectors_.size()
              << " K vectors of this size\n";
      return;
    }
    kvectors_.push_back(std::move(k));
    t_.KVLABELS.push_back(label_);
  }

  // Coefficient of k_m S_ij k_n' on each component (blocks of order g of S from s1).
  std::vector<double> formCoefficients(std::int32_t s1, std::int32_t g, std::int32_t i, const std::vector<double>& km,
                                       std::int32_t j, const std::vector<double>& kn) const {
    std::vector<double> c(static_cast<std::size_t>(n()), 0.0);
    auto coef = [](const std::vector<double>& k, std::int32_t a) { return a <= static_cast<std::int32_t>(k.size()) ? k[a - 1] : 0.0; };
    auto element = [s1](std::int32_t r, std::int32_t col) { return s1 + r * (r - 1) / 2 + col - 1; };
    for (std::int32_t a = 1; a <= g; ++a)
      for (std::int32_t b = 1; b <= g; ++b) {
        const std::int32_t r = (i - 1) * g + a, col = (j - 1) * g + b;
        if (i != j) c[element(r, col) - 1] += coef(km, a) * coef(kn, b);
        else if (a == b) c[element(r, col) - 1] += coef(km, a) * coef(kn, a);
        else if (a > b) c[element(r, col) - 1] += coef(km, a) * coef(kn, b) + coef(km, b) * coef(kn, a);
      }
    return c;
  }

  void kSkHeading(std::int32_t B, std::int32_t f, std::int32_t g, const std::string& kl, const std::string& sl) {
    const std::string gg = std::to_string(g) + "x" + std::to_string(g), fb = std::to_string(f * B) + "x" + std::to_string(f * B);
    if (B == 1 && f == 1) {
      report_ << " Calculating k S k'  where k is " << kl << " and S is " << sl << '\n';
    } else if (B == 1) {
      report_ << " Calculating " << (diagonalOnly_ ? "k_m S k_m'" : "k_m S k_n'") << "  for " << f << " row vectors (k, "
              << kl << "...) \n" << std::string(28, ' ') << "and matrix S (" << sl << ")\n" << std::string(20, ' ')
              << (diagonalOnly_ ? "m" : "m   n") << '\n';
    } else if (f == 1) {
      report_ << " Calculating " << (diagonalOnly_ ? "k S_ii k'" : "k S_ij k'") << "  where k (" << kl << ") is applied\n"
              << std::string(24, ' ') << (diagonalOnly_ ? "to each diagonal block (ii) of S (" : "to each (" + gg + ") block (ij) of S (")
              << sl << ")\n" << std::string(20, ' ') << (diagonalOnly_ ? "i" : "i   j") << '\n';
    } else if (!diagonalOnly_) {
      report_ << " Calculating k_m S_ij k_n'  where " << f << " row vectors (k, " << kl << "...) \n" << std::string(24, ' ')
              << "are applied to each (" << gg << ") block (ij) of S (" << sl << "...)\n" << std::string(24, ' ')
              << "giving lower triangle of (" << fb << ") result.\n" << std::string(18, ' ') << "i m j n\n";
    } else {
      report_ << " Calculating k_m S_ii k_m'  where " << f << " row vectors (k, " << kl << ") \n" << std::string(24, ' ')
              << "are applied to each diagonal block (ii) of S (" << sl << "...)\n" << std::string(24, ' ')
              << "giving the diagonal of the (" << fb << ") result.\n" << std::string(20, ' ') << "i   m\n";
    }
  }

  // The index columns of a result of the form chosen by B, f and the diagonal flag.
  std::string kSkIndices(std::int32_t B, std::int32_t f, std::int32_t i, std::int32_t m, std::int32_t j, std::int32_t nn) const {
    if (B == 1 && f == 1) return std::string(8, ' ');
    if (B == 1) return diagonalOnly_ ? fmtI(m, 4) + "    " : fmtI(m, 4) + fmtI(nn, 4);
    if (f == 1) return diagonalOnly_ ? fmtI(i, 4) + "    " : fmtI(i, 4) + fmtI(j, 4);
    return diagonalOnly_ ? fmtI(i, 4) + fmtI(m, 4) : fmtI(i, 2) + fmtI(m, 2) + fmtI(j, 2) + fmtI(nn, 2);
  }

  void kSk() {
    std::string e = expr_;
    std::int32_t K1, K2, S1, S2;
    if (!operands(e, K1, K2)) return failed();
    e = trimmed(e);
    if (!operands(e, S1, S2)) return failed();
    const auto nk = static_cast<std::int32_t>(kvectors_.size());
    if (K1 < 1 || K2 > nk || K2 < K1) {
      report_ << " VPREDICT Kcoeff error: Only " << nk << " coefficient vectors available.\n";
      return;
    }
    if (S1 < 1 || S2 > n() || S2 < S1) {
      report_ << " VPREDICT KsigmaK' error: Only " << n() << " variance components defined.\n";
      return;
    }
    const std::int32_t count = S2 - S1 + 1;
    const auto order = static_cast<std::int32_t>(std::sqrt(static_cast<float>(2 * count)));
    if (order * (order + 1) / 2 != count) {
      report_ << " Vpredict M = k S k' error: S matrix not of valid size/shape: US with " << order << " rows\n";
      return;
    }
    const auto g = static_cast<std::int32_t>(kvectors_[K1 - 1].size());
    if (order % g != 0) {
      report_ << " Vpredict M = k S k' error: " << order << " rows in S not a multple of " << g << " elements in K.\n";
      return;
    }
    const std::int32_t B = order / g, f = K2 - K1 + 1;
    kSkHeading(B, f, g, std::string(trimRight(t_.KVLABELS[K1 - 1])), std::string(trimRight(t_.label(S1))));
    auto result = [&](std::int32_t i, std::int32_t m, std::int32_t j, std::int32_t nn) {
      const std::int32_t k =
          linearFunction(formCoefficients(S1, g, i, kvectors_[K1 + m - 2], j, kvectors_[K1 + nn - 2]), 0.0);
      const std::string comment = t_.V(k, k) < 0 ? " Negative!" : std::string(10, ' ');
      report_ << fmtI(k, 4) << ' ' << padText(label_, 12) << kSkIndices(B, f, i, m, j, nn) << "  "
              << fmtG(t_.value(k), 14, 5) << fmtG(signedSE(k), 14, 5) << comment << '\n';
      WRITEVPROW(k, label_, t_.value(k), signedSE(k), comment);
    };
    for (std::int32_t i = 1; i <= B; ++i) {
      const std::int32_t rowResults = diagonalOnly_ ? f : f * f * (i - 1) + f * (f + 1) / 2;
      if (n() + rowResults >= room()) {
        report_ << " Vpredict M = k S k' aborted; too many new components being generated!\n";
        return;
      }
      for (std::int32_t m = 1; m <= f; ++m) {
        if (diagonalOnly_) {
          result(i, m, i, m);
          continue;
        }
        for (std::int32_t j = 1; j < i; ++j)
          for (std::int32_t nn = 1; nn <= f; ++nn) result(i, m, j, nn);
        for (std::int32_t nn = 1; nn <= m; ++nn) result(i, m, i, nn);
      }
    }
  }

  // --- W ----------------------------------------------------------------------------------
  void sideFiles() {
    std::string part(1, '_');
    part += jobcontrol::FILENAMEPART(label_.substr(0, kSideLabelWidth));
    const std::string stem = job_.files.OUTSTEM.substr(0, std::max(job_.files.OUTSTEMLEN, 0)) + part;
    const bool append = job_.run.CYCLENUMBER > 1;
    for (auto [unit, ext] : {std::pair{kVpcFile, ".vpc"}, std::pair{kVpvFile, ".vpv"}})
      if (!jobcontrol::OPENCHANNEL(job_, unit, stem + ext, append)) {
        report_ << " Error: Failed to open file " << part << ext << '\n';
        screen_ << " Error: Failed to open file " << part << ext << '\n';
        jobcontrol::CLOSECHANNEL(job_, kVpcFile);
        return;
      }
    std::int32_t I = 1, J = n(), last = 0;
    std::string e = expr_;
    if (operands(e, I, last) && expr_.find(':') != std::string::npos) J = last;
    J = std::min(J, n());
    std::ostream& vpc = jobcontrol::CHANNEL(job_, kVpcFile);
    std::ostream& vpv = jobcontrol::CHANNEL(job_, kVpvFile);
    for (std::int32_t k = std::max(I, 1); k <= J; ++k) {
      vpc << fmtG(t_.value(k), 15, 6) << ' ' << trimRight(t_.label(k)) << '\n';
      for (std::int32_t j = std::max(I, 1); j <= k; ++j) {
        vpv << fmtG(t_.V(k, j), 15, 6);
        if ((j - I + 1) % 7 == 0 && j < k) vpv << '\n';
      }
      vpv << '\n';
    }
    report_ << " VVP matrix for parameters " << I << " to " << J << " written to " << part << ".vpc\n"
            << std::string(20, ' ') << "with values and labels in ... .vpc\n";
    jobcontrol::CLOSECHANNEL(job_, kVpcFile);
    jobcontrol::CLOSECHANNEL(job_, kVpvFile);
  }
};

// The directives of the file, continuation lines joined, "#" comments removed.
std::vector<std::string> readDirectives(Job& job, const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string record;
  auto clean = [](std::string s) {
    if (const std::size_t h = s.find('#'); h != std::string::npos) s.erase(h);
    return std::string(trimRight(s));
  };
  while (std::getline(in, record)) {
    std::string line = clean(record);
    if (line.empty()) continue;
    while (!line.empty() && (line.back() == '+' || line.back() == ',')) {
      line.back() = ' ';
      if (!std::getline(in, record)) return out;
      const std::string next = clean(record);
      if (next.size() > kLongLineNote)
        jobcontrol::CHANNEL(job, kKsr) << "Note: VPREDICT command lines may not exceed 200 characters in length\n";
      line += next;
      line = std::string(trimRight(line));
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace

std::int32_t VPCAPACITY(std::int32_t NGAMMA) {
  return std::min(kCapacityPerParameter * NGAMMA + kCapacityExtra, kCapacityLimit);
}

void RUNVPREDICT(Job& job, std::vector<std::string> labels, std::vector<double> values, std::vector<double> V) {
  VPTABLE t;
  t.NVPCOMP = static_cast<std::int32_t>(values.size());
  t.VPCAP = VPCAPACITY(t.NVPCOMP - 1);
  for (std::string& l : labels) l = padText(l, kVpLabelWidth);
  t.VPLABELS = std::move(labels);
  t.VPVALUES = std::move(values);
  t.VPVARMAT = std::move(V);

  const std::string stem = job.files.OUTSTEM.substr(0, std::max(job.files.OUTSTEMLEN, 0));
  if (!jobcontrol::OPENCHANNEL(job, kKvp, stem + ".kvp", job.run.CYCLENUMBER > 1)) {
    jobcontrol::CHANNEL(job, kKsr) << " Error: cannot write " << stem << ".kvp\n";
    return;
  }
  jobcontrol::XMLELEMENT(job, "Vpredict", "open");
  const bool rFile = jobcontrol::CHANNELOPEN(job, kRFile);
  if (rFile) jobcontrol::RFRAMEOPEN(job, "Vpredict");
  jobcontrol::CHANNEL(job, job.LISTUNIT) << " Functions of variance parameters \n";
  std::ostream& report = jobcontrol::CHANNEL(job, kKvp);
  std::ostream& screen = jobcontrol::CHANNEL(job, kScreen);
  Evaluator ev(job, t);

  bool aborted = false;
  for (std::int32_t k = 1; k <= t.NVPCOMP && !aborted; ++k) {
    if (std::isnan(t.value(k))) {
      report << " VPREDICT processing aborted because parameter " << k << "is not a number.\n";
      aborted = true;
    } else if (t.value(k) != 0.0) {
      report << fmtI(k, 4) << ' ' << t.label(k) << fmtG(t.value(k), 14, 5) << fmtG(std::sqrt(std::abs(t.V(k, k))), 14, 5)
             << '\n';
      ev.WRITEVPROW(k, t.label(k), t.value(k), std::sqrt(std::abs(t.V(k, k))), "");
    }
  }
  const std::vector<std::string> directives = aborted ? std::vector<std::string>{} : readDirectives(job, job.pred.KVFFILE);
  for (const std::string& original : directives) {
    const std::string echo = jobcontrol::FreeLine().add(original).str();
    report << echo << '\n';
    screen << echo << '\n';
    if (t.NVPCOMP >= ev.room()) {
      report << kOverflow << '\n';
      screen << " Failed to interpret line: " << original.substr(0, 60) << '\n';
      aborted = true;
      break;
    }
    std::string line = original;
    const std::size_t di = line.find("!DI");
    ev.setDiagonalOnly(di != std::string::npos);
    if (di != std::string::npos) line.replace(di, kDiagonalFlagWidth, kDiagonalFlagWidth, ' ');
    for (char& c : line)
      if (c == ',') c = ' ';
    // A K line holds coefficients, not component names ("{" opens a group of values).
    if (line[0] != 'K' && !PARSEVPLINE(t, line, report, screen)) {
      report << " Note: VPREDICT line format is\n"
             << "         [C|D|F|K|M|S|V|X|R|H] in position 1, a label starting in position 3\n"
             << "         and an expression depending of line type. Skipping line: " << original << '\n';
      continue;
    }
    ev.evaluate(line);
    if (ev.full()) {
      const std::string msg = " Error: VPREDICT processing aborted: too many components\n          Limit is " + fmtI(t.VPCAP, 9);
      report << msg << '\n';
      screen << msg << '\n';
      aborted = true;
      break;
    }
  }
  if (!aborted)
    report << " Note: The parameter estimates are followed by\n          their approximate standard errors.\n";
  jobcontrol::CLOSECHANNEL(job, kKvp);
  jobcontrol::XMLELEMENT(job, "Vpredict", "close");
  if (rFile) jobcontrol::RFRAMECLOSE(job, {"Row", "Term", "Component", "SEcomp", "Comment"});
  std::error_code ec;
  std::filesystem::remove(job.pred.KVFFILE, ec);
}

}  // namespace korvane::predict
