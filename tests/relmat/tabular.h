// Dense oracle of the relationship tests: the numerator relationship matrix of a pedigree by
// the tabular method (each individual from its parents, once they are placed), in any order
// of the input lines, and its inverse and log-determinant by LAPACK. The rule of each mode
// is the genetic expectation of that mode, written here independently of the program.
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobcontrol/lapack.h"

namespace korvane::relmat::testing {

struct Line {
  std::string id, sire, dam;  // "0" or "" for an unknown parent
  int sex = 0;                // X-linked: 1 male, 2 female
  double supplied = 0.0;      // supplied inbreeding value
};

enum class Mode { Standard, GrandSire, OpenPollinated, XLinked, InbredLines, Supplied };

struct Dense {
  int n = 0;
  std::vector<double> a;  // column-major n x n
  double& at(int i, int j) { return a[static_cast<std::size_t>(j) * n + i]; }
  double at(int i, int j) const { return a[static_cast<std::size_t>(j) * n + i]; }
};

inline bool unknown(const std::string& s) { return s.empty() || s == "0" || s == "*" || s == "NA" || s == "."; }

// The numerator relationship matrix over the individuals named in `lines` (parents without a
// line of their own are base individuals); `order` returns the identifiers in the order of
// the rows: a parent before its offspring (by generation depth, then by first appearance).
inline Dense tabularA(const std::vector<Line>& lines, Mode mode, std::vector<std::string>& order, double P = 0.0) {
  std::map<std::string, Line> byId;
  std::vector<std::string> seen;
  auto note = [&](const std::string& id) {
    if (unknown(id) || byId.count(id)) return;
    byId[id] = Line{id, "0", "0"};
    seen.push_back(id);
  };
  for (const Line& l : lines) {
    note(l.sire);
    note(l.dam);
    if (!byId.count(l.id)) seen.push_back(l.id);
    byId[l.id] = l;
  }
  // Parent roles give the sex of parents without a line (X-linked).
  for (const Line& l : lines) {
    if (!unknown(l.sire) && byId[l.sire].sex == 0) byId[l.sire].sex = 1;
    if (!unknown(l.dam) && byId[l.dam].sex == 0) byId[l.dam].sex = 2;
  }
  std::map<std::string, int> depth;
  std::function<int(const std::string&)> gen = [&](const std::string& id) -> int {
    if (unknown(id)) return 0;
    if (auto it = depth.find(id); it != depth.end()) {
      if (it->second < 0) throw std::runtime_error("cycle");
      return it->second;
    }
    depth[id] = -1;
    const Line& l = byId[id];
    return depth[id] = 1 + std::max(gen(l.sire), gen(l.dam));
  };
  order = seen;
  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& x, const std::string& y) { return gen(x) < gen(y); });
  std::map<std::string, int> row;
  for (std::size_t i = 0; i < order.size(); ++i) row[order[i]] = static_cast<int>(i);
  Dense A;
  A.n = static_cast<int>(order.size());
  A.a.assign(static_cast<std::size_t>(A.n) * A.n, 0.0);
  auto rel = [&](const std::string& x, int j) { return unknown(x) ? 0.0 : A.at(row[x], j); };
  auto relPair = [&](const std::string& x, const std::string& y) {
    return unknown(x) || unknown(y) ? 0.0 : A.at(row[x], row[y]);
  };
  for (int c = 0; c < A.n; ++c) {
    const Line& l = byId[order[c]];
    const std::string& s = l.sire;
    const std::string& t = l.dam;
    double ws = 0.5, wt = 0.5, diag = 1.0 + 0.5 * relPair(s, t);
    switch (mode) {
      case Mode::Standard:
        break;
      case Mode::GrandSire:  // t is the maternal grandsire: the dam is half of it
        wt = 0.25;
        diag = 1.0 + 0.25 * relPair(s, t);
        break;
      case Mode::OpenPollinated:  // unknown second parent: the first parent itself with probability P
        if (!unknown(s) && unknown(t)) {
          ws = 0.5 * (1.0 + P);
          diag = 1.0 + 0.5 * P * relPair(s, s);
        }
        break;
      case Mode::XLinked:  // a male takes a maternal X gamete, a female the paternal X too
        if (l.sex == 1) {
          ws = 0.0;
          diag = 0.5;
        } else {
          ws = 1.0;
          diag = 1.0 + relPair(s, t);
        }
        break;
      case Mode::InbredLines:  // fully inbred lines
        diag = 2.0;
        break;
      case Mode::Supplied: {
        double F = 0.5 * relPair(s, t);
        const double v = l.supplied;
        if (unknown(s) && unknown(t))
          F = v <= 0 ? 0 : v <= 1 ? v : 1 - std::pow(0.5, std::min(std::floor(v), 10.0));
        else if (unknown(s) || unknown(t))
          F = v < 1 ? v : 1 - std::pow(0.5, std::floor(v));
        else if (v < 1)
          F = std::max(F, v);
        else
          for (int k = 0; k < static_cast<int>(v); ++k) F = (F + 1) / 2;
        diag = 1.0 + F;
        break;
      }
    }
    for (int j = 0; j < c; ++j) A.at(c, j) = A.at(j, c) = ws * rel(s, j) + wt * rel(t, j);
    A.at(c, c) = diag;
  }
  return A;
}

// In-place inverse of a symmetric positive definite matrix; returns ln|M|.
inline double invertSPD(Dense& M) {
  int info = 0;
  const int n = M.n;
  dpotrf_("L", &n, M.a.data(), &n, &info);
  if (info != 0) throw std::runtime_error("not positive definite");
  double logdet = 0.0;
  for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(M.at(i, i));
  dpotri_("L", &n, M.a.data(), &n, &info);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) M.at(i, j) = M.at(j, i);
  return logdet;
}

// A number as a relationship file gives it: every digit a double holds.
inline std::string number(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// The lower triangle of M as a dense text file, one row a line.
inline std::string denseText(const Dense& M) {
  std::string s;
  for (int i = 0; i < M.n; ++i)
    for (int j = 0; j <= i; ++j) s += number(M.at(i, j)) + (j == i ? "\n" : " ");
  return s;
}

}  // namespace korvane::relmat::testing
