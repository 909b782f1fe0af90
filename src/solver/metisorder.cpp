// Nested-dissection order of the sparse equations through METIS. Rows that a fill-reducing
// order need not see stay out of the graph: rows joined to every equation (eliminated last,
// just before the dense block), rows with a single neighbour, empty and absent rows
// (eliminated first). The dense block enters the graph as a clique but keeps its positions.
#include <metis.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/timer.h"
#include "solver/solver.h"

namespace korvane::solver {


namespace {

// Sizes of graph below which the trace lists its vertices, adjacency and METIS's permutation.
constexpr idx_t kListedVertices = 50, kListedAdjacency = 40, kListedPermutation = 500;

enum VertexClass : std::int32_t {
  kFullDense = -1, kFullSparse = -2, kIsolated = -3, kOneNeighbour = -4, kAbsent = -5
};

// Entries of a row: its nodes from the head up to, not including, the last node (diagonal).
template <typename F>
void forEntries(EQUATIONS& eq, std::int32_t e, F&& f) {
  NODEPOOL& p = eq.pool;
  for (std::int64_t n = eq.HEAD(e); p.NEXT(n) != 0; n = p.NEXT(n))
    if (p.COL(n) >= 1) f(p.COL(n));
}

// Integers of width 4, twenty to a line, on the listing unit.
template <typename V>
void listNarrow(std::ostream& out, const V& values, std::size_t first, std::size_t last) {
  for (std::size_t k = first, i = 0; k <= last; ++k, ++i)
    out << jobcontrol::fmtI(values[k], 4) << ((i + 1) % 20 == 0 || k == last ? "\n" : "");
}

}  // namespace

void METISORDER(const RunContext& run, EQUATIONS& eq, EQPERMVIEW perm) {
  const std::int32_t nd = eq.NDENSE, ne = eq.NEXTEQN;
  for (std::int32_t k = 1; k <= nd; ++k) perm.POS(k) = perm.EQN(k) = k;
  auto identity = [&] {
    for (std::int32_t k = 1; k <= ne; ++k) perm.POS(k) = perm.EQN(k) = k;
  };
  if (nd + 1 >= ne) return identity();
  NODEPOOL& p = eq.pool;
  // Neighbour counts.
  std::vector<std::int32_t> deg(ne + 1, 0);
  std::int32_t singles = 0, absent = 0;
  for (std::int32_t i = 1; i <= nd; ++i) deg[i] = nd - 1;
  for (std::int32_t e = nd + 1; e <= ne; ++e) {
    const std::int64_t head = eq.HEAD(e);
    if (p.NEXT(head) == 0) {
      ++singles;
    } else if (p.COL(head) == 0) {
      deg[e] = -1;
      ++absent;
    } else {
      forEntries(eq, e, [&](std::int32_t c) {
        if (deg[c] >= 0) {
          ++deg[e];
          ++deg[c];
        }
      });
    }
  }
  if (ne <= nd + 10 && absent == 0) return identity();
  // Classes and vertex numbers.
  const std::int32_t N = ne - 1 - singles - absent;
  std::vector<std::int32_t> vcode(ne + 1, 0), veqn(1, 0);
  for (std::int32_t e = 1; e <= ne; ++e) {
    std::int32_t code;
    if (e <= nd) code = (deg[e] == N || e == 1) ? kFullDense : 0;
    else if (deg[e] == N) code = kFullSparse;
    else if (deg[e] == -1) code = kAbsent;
    else if (deg[e] == 0) code = kIsolated;
    else if (deg[e] == 1) code = kOneNeighbour;
    else code = 0;
    if (code == 0) {
      code = static_cast<std::int32_t>(veqn.size());
      veqn.push_back(e);
    }
    vcode[e] = code;
  }
  const idx_t nvtxs = static_cast<idx_t>(veqn.size()) - 1;
  std::int32_t u = 0;  // dense vertices
  while (u < nvtxs && veqn[u + 1] <= nd) ++u;
  const bool tracing = run.tracing() != 0;
  std::ostream& list = run.out(run.listUnit());
  if (tracing) {
    // The vertices and the equations of each class left out of the graph.
    std::array<std::int64_t, 5> classes{};
    for (std::int32_t e = 1; e <= ne; ++e)
      if (vcode[e] < 0) ++classes[-vcode[e] - 1];
    for (const std::int64_t v : {std::int64_t{u}, std::int64_t{nd}, std::int64_t{nvtxs}, std::int64_t{ne},
                                 std::int64_t{N}})
      list << jobcontrol::fmtI(v, 8);
    for (const std::int64_t c : classes) list << jobcontrol::fmtI(c, 8);
    list << '\n';
    if (nvtxs < kListedVertices) {
      listNarrow(list, vcode, 1, ne);
      if (nvtxs >= 1) listNarrow(list, veqn, 1, nvtxs);
    }
  }
  // Graph in compressed rows (1-based): the dense clique and the edges of the sparse rows.
  std::vector<idx_t> xadj(nvtxs + 2, 0);
  auto sparseEdges = [&](auto&& edge) {
    for (std::int32_t e = nd + 1; e <= ne; ++e) {
      if (vcode[e] < 1) continue;
      forEntries(eq, e, [&](std::int32_t c) {
        if (vcode[c] >= 1) edge(vcode[e], vcode[c]);
      });
    }
  };
  for (idx_t v = 1; v <= u; ++v) xadj[v + 1] = u - 1;
  sparseEdges([&](idx_t a, idx_t b) {
    ++xadj[a + 1];
    ++xadj[b + 1];
  });
  xadj[1] = 1;
  for (idx_t v = 1; v <= nvtxs; ++v) xadj[v + 1] += xadj[v];
  std::vector<idx_t> adjncy(std::max<idx_t>(xadj[nvtxs + 1] - 1, 1));
  std::vector<idx_t> fillp(xadj.begin(), xadj.end());
  auto addEdge = [&](idx_t a, idx_t b) { adjncy[fillp[a]++ - 1] = b; };
  for (idx_t a = 1; a <= u; ++a)
    for (idx_t b = 1; b <= u; ++b)
      if (a != b) addEdge(a, b);
  sparseEdges([&](idx_t a, idx_t b) {
    addEdge(a, b);
    addEdge(b, a);
  });
  if (tracing) {
    list << jobcontrol::FreeLine().add("E64_METIS_NodeND").add(eq.LL).add(xadj[nvtxs + 1]).add(nvtxs).add(u).str()
         << '\n';
    for (idx_t v = 1; nvtxs < kListedAdjacency && v <= nvtxs; ++v) {
      list << "E64M250" << jobcontrol::fmtI(v, 4);
      for (idx_t k = xadj[v]; k < xadj[v + 1]; ++k) list << jobcontrol::fmtI(adjncy[k - 1], 4);
      list << '\n';
    }
  }
  std::vector<idx_t> iperm(nvtxs + 1), vperm(nvtxs + 1);
  if (nvtxs > u) {
    idx_t options[METIS_NOPTIONS] = {};
    const idx_t table[18] = {1, 2, 1, 3, 2, 0, 10, 1, -1, 1, 0, 0, 1, 0, 25, 20, 30, 1};
    std::copy(table, table + 18, options);
    std::vector<idx_t> vwgt(nvtxs, 1);
    idx_t n = nvtxs;
    const int rc = METIS_NodeND(&n, xadj.data() + 1, adjncy.data(), vwgt.data(), options,
                                vperm.data() + 1, iperm.data() + 1);
    if (rc != METIS_OK) {
      const char* text = rc == METIS_ERROR_INPUT    ? "Metis argument errors"
                         : rc == METIS_ERROR_MEMORY ? "Metis memory errors"
                                                    : "Metis General error";
      run.queue(text, jobcontrol::kAbort);
      return;
    }
    if (tracing) list << " Metis call done\n";
    run.stepTimer("Metis done");
    if (tracing && nvtxs < kListedPermutation) listNarrow(list, vperm, 1, nvtxs);
  }
  // Position blocks from the bottom: dense, full sparse, METIS, one neighbour, isolated, absent.
  std::array<std::int32_t, 6> count{};
  for (std::int32_t e = nd + 1; e <= ne; ++e) {
    const std::int32_t c = vcode[e];
    count[c >= 1 ? 2 : c == kFullSparse ? 1 : c == kOneNeighbour ? 3 : c == kIsolated ? 4 : 5]++;
  }
  std::array<std::int32_t, 6> next{};
  next[1] = nd + 1;
  for (int b = 2; b < 6; ++b) next[b] = next[b - 1] + count[b - 1];
  idx_t from = nvtxs;  // PERM taken from its end: METIS's first vertex takes the highest place
  for (std::int32_t e = nd + 1; e <= ne; ++e) {
    const std::int32_t c = vcode[e];
    const int b = c >= 1 ? 2 : c == kFullSparse ? 1 : c == kOneNeighbour ? 3 : c == kIsolated ? 4 : 5;
    const std::int32_t pos = next[b]++;
    std::int32_t placed = e;
    if (b == 2) {
      while (vperm[from] <= u) --from;
      placed = veqn[vperm[from--]];
    }
    perm.EQN(pos) = placed;
    perm.POS(placed) = pos;
  }
  if (tracing && nvtxs < kListedVertices) {
    std::vector<std::int32_t> positions(ne + 1, 0);
    for (std::int32_t e = 1; e <= ne; ++e) positions[e] = perm.POS(e);
    listNarrow(list, positions, 1, ne);
  }
}

}  // namespace korvane::solver
