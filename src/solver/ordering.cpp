// The elimination order of the sparse equations: the keyed grouping by row statistics with its
// minimum-degree refinement, model order, the reuse of a saved order, and the order file.
// Positions 1..NDENSE always hold the dense block; the factorisation eliminates from the
// highest position down, so the largest key is eliminated first.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <ostream>
#include <set>
#include <vector>

#include "jobcontrol/job.h"
#include "jobcontrol/timer.h"
#include "solver/solver.h"

namespace korvane::solver {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;

namespace {

void identityOrder(EQUATIONS& eq, EQPERMVIEW perm) {
  for (std::int32_t k = 1; k <= eq.NEXTEQN; ++k) perm.POS(k) = perm.EQN(k) = k;
}

// Class of a count: the number of the eleven bounds that are >= x (shorter rows, higher class).
std::int32_t rowClass(std::int32_t x, std::int32_t nexteqn) {
  const std::array<std::int64_t, 11> bounds{1, 2, 4, 7, 12, 18, 25, 35, 50, 100,
                                            4LL * (nexteqn / 3)};
  std::int32_t c = 0;
  for (std::int64_t b : bounds)
    if (b >= x) ++c;
  return c;
}

// Row statistics of the ordering, six fields per equation (1-based field and equation).
struct Stats {
  std::vector<std::int32_t> f;
  explicit Stats(std::int32_t n) : f(6 * static_cast<std::size_t>(n + 1), -1) {}
  std::int32_t& operator()(int field, std::int32_t e) { return f[6 * std::size_t(e) + field - 1]; }
};

void rowStatistics(EQUATIONS& eq, Stats& st) {
  NODEPOOL& p = eq.pool;
  for (std::int32_t e = eq.NDENSE + 1; e <= eq.NEXTEQN2; ++e) {
    const std::int64_t head = eq.HEAD(e);
    if (p.COL(head) < 1) continue;
    for (std::int64_t n = head; n != 0; n = p.NEXT(n)) {
      const std::int32_t c = p.COL(n);
      st(1, e) += 1;
      if (c <= eq.NDENSE) {
        st(2, e) += 1;
        st(5, e) += c;
      } else if (c != e && st(1, c) >= 0) {
        st(1, c) += 1;
        st(6, c) += e;
      }
      if (p.NEXT(n) == 0 && std::abs(p.A(n)) < 1e-8) st(4, e) = e;
    }
    if (p.A(head) != 0.0) st(3, e) = 1;
  }
}

// Two rows are identical when they have equal length and the same column in every node,
// walked together from the heads until either ends.
bool identicalRows(EQUATIONS& eq, Stats& st, std::int32_t a, std::int32_t b) {
  if (st(1, a) != st(1, b)) return false;
  NODEPOOL& p = eq.pool;
  std::int64_t x = eq.HEAD(a), y = eq.HEAD(b);
  while (x != 0 && y != 0) {
    if (p.COL(x) != p.COL(y)) return false;
    x = p.NEXT(x);
    y = p.NEXT(y);
  }
  return true;
}

// Genetic-group equations of relationship terms (at most 40 terms): the term's own relationship
// matrix, or the first or last factor of its direct product, with NGRP >= 1 groups. Their
// statistics field 3 becomes -4, so that their own number is their key.
void markGroupEquations(Job& job, EQUATIONS& eq, Stats& st, const std::vector<RELMATENTRY>& relmat) {
  const auto& struc = job.model.STRUC;
  if (struc.empty() || relmat.empty()) return;
  auto groups = [&](std::int32_t rec) -> std::int64_t {
    const std::int32_t cls = struc[rec - 1].word(2);
    if (cls >= 0 || -cls > static_cast<std::int32_t>(relmat.size())) return 0;
    return relmat[-cls - 1][11];
  };
  auto mark = [&](std::int64_t e) {
    if (e > eq.NDENSE && e <= eq.NEXTEQN2) st(3, static_cast<std::int32_t>(e)) = -4;
  };
  std::int64_t m = 1;
  int entries = 0;
  for (const model::TERMREC& term : job.model.MODELTERMS) {
    const std::int32_t L = term.word(4);
    const std::int64_t size = term.word(2);
    if (L <= -2) continue;  // no equations of its own
    if (m + 1 > eq.NEXTEQN2) break;
    const std::int32_t K = L / 10000, s = L % 10000;
    if (L > job.model.NGAMMA && K >= 1 && entries < 40) {
      const std::int64_t gFirst = groups(s), gLast = K >= 2 ? groups(s + K - 1) : 0;
      if (K == 1 && gFirst >= 1) {
        for (std::int64_t e = m + 1; e <= m + gFirst; ++e) mark(e);
        ++entries;
      } else if (K >= 2 && gFirst >= 1) {
        const std::int64_t D = struc[s - 1].word(1);
        for (std::int64_t e = m + 1; e <= m + gFirst * (size / D); ++e) mark(e);
        ++entries;
      } else if (K >= 2 && gLast >= 1) {
        const std::int64_t D = struc[s + K - 2].word(1);
        for (std::int64_t blk = 0; blk < size / D; ++blk)
          for (std::int64_t g = 1; g <= gLast; ++g) mark(m + blk * D + g);
        ++entries;
      }
    }
    m += size;
  }
}

struct KeyCounts {
  std::int64_t outside = 0, empty = 0, single = 0, veryShort = 0, groupMembers = 0;
};

// Key of a row without data and without dense columns (its neighbours decide).
void keyWithoutData(EQUATIONS& eq, Stats& st, std::vector<std::int64_t>& key, std::int32_t j,
                    std::int32_t P, std::int32_t v, std::int64_t b, KeyCounts& counts) {
  NODEPOOL& p = eq.pool;
  bool shorter = false;
  std::vector<std::int32_t> same;
  std::int32_t partner = 0;
  for (std::int64_t n = p.NEXT(eq.HEAD(j)); n != 0; n = p.NEXT(n)) {
    const std::int32_t c = p.COL(n);
    if (c <= eq.NDENSE) continue;
    const std::int32_t Pc = st(1, c);
    if (Pc < P) {
      shorter = true;
    } else if (Pc == P) {
      if (st(5, c) == st(5, j) && st(6, c) == st(6, j) && identicalRows(eq, st, c, j))
        same.push_back(c);
    } else if (st(3, c) == 1 && (partner == 0 || Pc < st(1, partner))) {
      partner = c;
    }
  }
  if (!shorter && same.size() >= 2) {
    for (std::size_t i = 0; i < same.size(); ++i) {
      key[same[i]] = 17 * b - P + static_cast<std::int64_t>(i) + 1;
      st(3, same[i]) = -3;
    }
    counts.groupMembers += static_cast<std::int64_t>(same.size());
    return;
  }
  if (!shorter && same.empty()) {  // a row without its diagonal: the standard key
    key[j] = rowClass(v, eq.NEXTEQN) * b + 2 * b - 1 - 2 * v;
    return;
  }
  const std::int32_t Pstar = partner != 0 ? st(1, partner) : P;
  key[j] = rowClass(v, eq.NEXTEQN) * b + 2 * b - (3 * static_cast<std::int64_t>(Pstar)) / 2;
  st(5, j) = -1;
}

void zeroDiagonalListing(Job& job, Stats& st, std::int32_t j, int& listed) {
  if (++listed > 99) return;
  char buf[128];
  std::snprintf(buf, sizeof buf, "E64_GC%7d%7d%7d%7d%7d", j, st(1, j), st(2, j), st(3, j),
                st(4, j));
  CHANNEL(job, 13) << buf << '\n';
}

// Phase 1: one key per sparse equation; returns the counts that bound the refinement.
KeyCounts phaseOneKeys(Job& job, EQUATIONS& eq, Stats& st, std::vector<std::int64_t>& key,
                       std::int32_t T) {
  const std::int64_t b = eq.NEXTEQN;
  KeyCounts counts;
  int listed = 0;
  NODEPOOL& p = eq.pool;
  for (std::int32_t j = eq.NEXTEQN; j > eq.NDENSE; --j) {
    const std::int32_t P = st(1, j), u = st(2, j), v = P - u;
    if (j > eq.NEXTEQN2) {
      key[j] = j + 20 * b;
      ++counts.outside;
    } else if (P <= 0) {
      key[j] = j + 19 * b;
      ++counts.empty;
    } else if (st(3, j) == -3) {
      // identical pattern of a later equation: its key was given with that one
    } else if (st(3, j) == -4) {
      key[j] = j;
    } else if (v <= 1) {
      key[j] = 19 * b - P;
      ++counts.single;
    } else if (st(4, j) >= 1) {
      key[j] = b - P;
      zeroDiagonalListing(job, st, j, listed);
    } else if (P <= 3) {
      key[j] = 18 * b - P;
      ++counts.veryShort;
    } else if (st(3, j) == -1 && p.NEXT(eq.HEAD(j)) != 0 &&
               p.COL(p.NEXT(eq.HEAD(j))) > eq.NDENSE) {
      keyWithoutData(eq, st, key, j, P, v, b, counts);
    } else {
      key[j] = rowClass(v, eq.NEXTEQN) * b + T + 2 * b - 1 - 2 * v;
      for (std::int64_t n = p.NEXT(eq.HEAD(j)); n != 0; n = p.NEXT(n)) {
        const std::int32_t c = p.COL(n);
        if (c > eq.NDENSE && c != j && st(5, c) == st(5, j) && st(6, c) == st(6, j)) {
          key[c] = key[j];
          st(3, c) = -3;
        }
      }
    }
  }
  return counts;
}

// Minimum-degree refinement of positions t..o: the equations of the range are eliminated by
// least degree (the dense block counting as one more neighbour), with the fill of each
// elimination merged into the neighbours' lists; the first eliminated takes position o.
void minimumDegree(Job& job, EQUATIONS& eq, EQPERMVIEW perm, Stats& st, std::int32_t t,
                   std::int32_t o, std::int32_t method) {
  CHANNEL(job, 6) << "Using !EQNORDER " << method << '\n';
  NODEPOOL& p = eq.pool;
  const std::int32_t n = o - t + 1;
  auto local = [&](std::int32_t e) { return perm.POS(e) - t; };  // 0..n-1 when in range
  std::vector<std::vector<std::int32_t>> adj(n);
  std::vector<std::int32_t> denseLink(n, 0);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t e = perm.EQN(t + i);
    if (e > eq.NEXTEQN2 || p.COL(eq.HEAD(e)) < 1) continue;
    if (st(2, e) >= 1) denseLink[i] = 1;
    for (std::int64_t m = p.NEXT(eq.HEAD(e)); m != 0 && p.NEXT(m) != 0; m = p.NEXT(m)) {
      const std::int32_t c = p.COL(m);
      if (c <= eq.NDENSE) continue;
      const std::int32_t lc = local(c);
      if (lc < 0 || lc >= n || lc == i) continue;
      adj[i].push_back(lc);
      adj[lc].push_back(i);
    }
  }
  for (auto& a : adj) {
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
  }
  std::vector<char> live(n, 1);
  std::vector<std::int32_t> degree(n);
  std::set<std::pair<std::int32_t, std::int32_t>> queue;  // (degree, -local position)
  for (std::int32_t i = 0; i < n; ++i) {
    degree[i] = static_cast<std::int32_t>(adj[i].size()) + denseLink[i];
    queue.insert({degree[i], -i});
  }
  std::vector<std::int32_t> order;
  order.reserve(n);
  std::vector<std::int32_t> merged;
  while (!queue.empty()) {
    const std::int32_t q = -queue.begin()->second;
    queue.erase(queue.begin());
    live[q] = 0;
    order.push_back(q);
    std::vector<std::int32_t> nb;
    for (std::int32_t c : adj[q])
      if (live[c]) nb.push_back(c);
    const std::int32_t cap = 10 * static_cast<std::int32_t>(nb.size()) + 200;
    for (std::int32_t c : nb) {
      std::vector<std::int32_t>& ac = adj[c];
      merged.clear();
      if (degree[c] < cap) {
        std::set_union(ac.begin(), ac.end(), nb.begin(), nb.end(), std::back_inserter(merged));
      } else {
        merged = ac;
      }
      std::erase_if(merged, [&](std::int32_t x) { return x == c || !live[x]; });
      ac.swap(merged);
      queue.erase({degree[c], -c});
      degree[c] = static_cast<std::int32_t>(ac.size()) + denseLink[c];
      queue.insert({degree[c], -c});
    }
    adj[q].clear();
    adj[q].shrink_to_fit();
  }
  std::vector<std::int32_t> eqns(n);
  for (std::int32_t i = 0; i < n; ++i) eqns[i] = perm.EQN(t + i);
  for (std::int32_t r = 0; r < n; ++r) {
    const std::int32_t pos = o - r;
    const std::int32_t e = eqns[order[r]];
    perm.EQN(pos) = e;
    perm.POS(e) = pos;
  }
  CHANNEL(job, 6) << "Equation ordering completed \n";
}

}  // namespace

void EQORDER(Job& job, EQUATIONS& eq, EQPERMVIEW perm, std::int32_t& method,
             const std::string& orderfile, const std::vector<RELMATENTRY>& relmat) {
  if (method == 77) {
    CHANNEL(job, 6) << "Check " << orderfile << '\n';
    const int got = READORDERFILE(job, static_cast<std::int32_t>(job.model.MODELTERMS.size()),
                                  eq.NDENSE, eq.NEXTEQN, perm, orderfile);
    if (got < 0) return;
    method = 1;
    if (got == 1) {
      std::ostream& out = CHANNEL(job, 6);
      out << " Order ... ";
      for (std::int32_t k = eq.NDENSE; k <= std::min(eq.NDENSE + 10, eq.NEXTEQN); ++k) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%8d", perm.EQN(k));
        out << buf;
      }
      out << " ...\n";
      return;
    }
    const std::filesystem::path stem = std::filesystem::path(orderfile).replace_extension();
    CHANNEL(job, 6) << stem.string() << ".kqo does not match current model; ignored\n";
  }
  const std::int32_t U = method % 10, T = method / 10;
  if (U >= 5) {
    identityOrder(eq, perm);
    if (job.TRACEFLAG & 1)
      CHANNEL(job, job.LISTUNIT) << " Solving equations in Model order !EQN 6\n";
    return;
  }
  for (std::int32_t k = 1; k <= eq.NDENSE; ++k) perm.POS(k) = perm.EQN(k) = k;
  if (eq.NEXTEQN <= eq.NDENSE) return;
  Stats st(eq.NEXTEQN);
  rowStatistics(eq, st);
  markGroupEquations(job, eq, st, relmat);
  std::vector<std::int64_t> key(eq.NEXTEQN + 1, 0);
  const KeyCounts counts = phaseOneKeys(job, eq, st, key, T);
  std::vector<std::int32_t> sorted(eq.NEXTEQN - eq.NDENSE);
  std::iota(sorted.begin(), sorted.end(), eq.NDENSE + 1);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::int32_t a, std::int32_t b) { return key[a] < key[b]; });
  std::int32_t t = eq.NDENSE + 1;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::int32_t k = eq.NDENSE + 1 + static_cast<std::int32_t>(i);
    perm.EQN(k) = sorted[i];
    perm.POS(sorted[i]) = k;
    if (key[sorted[i]] < eq.NEXTEQN) t = k;
  }
  const std::int64_t o = eq.NEXTEQN - 1 - counts.outside - counts.empty - counts.single -
                         counts.veryShort - counts.groupMembers;
  if (o - t < 100 || U <= 1) return;
  minimumDegree(job, eq, perm, st, t, static_cast<std::int32_t>(o), method);
}

// ----- the order file --------------------------------------------------------------------------
// Sequential records of 32-bit integers, each framed by its byte length before and after.

namespace {

constexpr std::int32_t kRecordLength = 2000;

void writeRecord(std::ofstream& out, const std::int32_t* v, std::int32_t n) {
  const std::int32_t bytes = n * 4;
  out.write(reinterpret_cast<const char*>(&bytes), 4);
  out.write(reinterpret_cast<const char*>(v), bytes);
  out.write(reinterpret_cast<const char*>(&bytes), 4);
}

// Reads one record of exactly n integers; false when the framing or the length is wrong.
bool readRecord(std::ifstream& in, std::int32_t* v, std::int32_t n) {
  std::int32_t head = 0, tail = 0;
  if (!in.read(reinterpret_cast<char*>(&head), 4) || head != n * 4) return false;
  if (!in.read(reinterpret_cast<char*>(v), head)) return false;
  if (!in.read(reinterpret_cast<char*>(&tail), 4) || tail != head) return false;
  return true;
}

}  // namespace

void WRITEORDERFILE(Job& job, std::int32_t nmodelterms, std::int32_t ndense, std::int32_t nexteqn,
                    EQPERMVIEW perm, const std::string& orderfile) {
  std::ofstream out(orderfile, std::ios::binary | std::ios::trunc);
  if (!out) return;
  const std::int32_t header[3] = {nmodelterms, ndense, nexteqn};
  writeRecord(out, header, 3);
  std::vector<std::int32_t> buf(kRecordLength);
  for (std::int32_t k = 1; k <= nexteqn && out; k += kRecordLength) {
    const std::int32_t n = std::min(kRecordLength, nexteqn - k + 1);
    for (std::int32_t i = 0; i < n; ++i) buf[i] = perm.EQN(k + i);
    writeRecord(out, buf.data(), n);
  }
  if (!out) return;
  const std::filesystem::path stem = std::filesystem::path(orderfile).replace_extension();
  CHANNEL(job, 6) << stem.string() << ".kqo written\n";
}

int READORDERFILE(Job& job, std::int32_t nmodelterms, std::int32_t ndense, std::int32_t nexteqn,
                  EQPERMVIEW perm, const std::string& orderfile) {
  std::ifstream in(orderfile, std::ios::binary);
  if (!in) return 0;
  std::int32_t header[3] = {0, 0, 0};
  if (!readRecord(in, header, 3)) return 0;
  if (header[0] != nmodelterms || header[1] != ndense || header[2] != nexteqn) return 0;
  std::vector<std::int32_t> order(nexteqn + 1, 0);
  std::vector<char> seen(nexteqn + 1, 0);
  bool valid = true;
  for (std::int32_t k = 1; k <= nexteqn && valid; k += kRecordLength) {
    const std::int32_t n = std::min(kRecordLength, nexteqn - k + 1);
    valid = readRecord(in, order.data() + k, n);
  }
  // A permutation of 1..NEXTEQN with the dense block in place, and nothing after it.
  for (std::int32_t k = 1; k <= nexteqn && valid; ++k) {
    const std::int32_t e = order[k];
    valid = e >= 1 && e <= nexteqn && !seen[e] && (k > ndense || e == k);
    if (valid) seen[e] = 1;
  }
  if (valid) valid = in.peek() == std::ifstream::traits_type::eof();
  if (!valid) {
    const std::string name = std::filesystem::path(orderfile).filename().string();
    QUEUEMESSAGE(job, "Equation order file " + name + " is short or corrupt", jobcontrol::kAbort);
    return -1;
  }
  for (std::int32_t k = 1; k <= nexteqn; ++k) {
    perm.EQN(k) = order[k];
    perm.POS(order[k]) = k;
  }
  return 1;
}

// ----- the ordering step of an iteration -------------------------------------------------------

void FORMORDER(Job& job, EQUATIONS& eq, EQPERMVIEW perm, FACTORROWS& rows, std::int32_t& method,
               const std::string& orderfile, const std::vector<RELMATENTRY>& relmat) {
  const bool none = perm.POS(1) == -1;
  if (!none && perm.POS(eq.NDENSE) == eq.NDENSE) {
    if (job.TRACEFLAG & 1) jobcontrol::STEPTIMER(job, "Get Order");
    return;
  }
  // Any new order needs new factor rows.
  rows.CROWPTR[eq.NEXTEQN] = -1;
  if (method == 0) {
    const std::int64_t d = eq.NEXTEQN2 - eq.NDENSE;
    method = (eq.LL / (d + 10)) / 4 > d ? 1 : 4;
  }
  if (method == 7 || method == 9) {
    QUEUEMESSAGE(job, "Group orderings are not available; !EQN 8 (METIS) is used instead.",
                 jobcontrol::kNote);
    method = 8;
  }
  if (method == 8) {
    QUEUEMESSAGE(job, "Using a METIS routine (2020 UNproven, !EQN 8) for equation ordering.",
                 jobcontrol::kNote);
    METISORDER(job, eq, perm);
    CHANNEL(job, 6) << "Metis " << job.JOBSTATUS << '\n';
    if (job.JOBSTATUS > 0) return;
  } else {
    EQORDER(job, eq, perm, method, orderfile, relmat);
    if (job.JOBSTATUS > 0 || method == 77) return;  // a corrupt order file: no order formed
  }
  if ((job.TRACEFLAG & 1) && eq.NEXTEQN2 < 50) {
    std::ostream& out = CHANNEL(job, job.LISTUNIT);
    out << "EQNO ";
    for (std::int32_t k = eq.NDENSE, i = 0; k <= eq.NEXTEQN2; ++k, ++i) {
      if (i > 0 && i % 12 == 0) out << "\n     ";
      char buf[16];
      std::snprintf(buf, sizeof buf, "%5d", perm.EQN(k));
      out << buf;
    }
    out << '\n';
  }
  if (method > 1)
    WRITEORDERFILE(job, static_cast<std::int32_t>(job.model.MODELTERMS.size()), eq.NDENSE,
                   eq.NEXTEQN, perm, orderfile);
  if (job.JOBSTATUS > 0) return;
  if (job.TRACEFLAG & 1) jobcontrol::STEPTIMER(job, "Get Order");
}

}  // namespace korvane::solver
