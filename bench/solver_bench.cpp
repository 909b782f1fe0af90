// Benchmark of the sparse solver on synthetic animal-model equations: a few fixed effects in the
// dense block, a herd effect (scaled identity) and an animal effect with an inverse relationship
// matrix from a random pedigree. Times ordering, factorisation and selected inverse on all cores
// (OMP_NUM_THREADS=1 for one), with peak memory; when built with CHOLMOD, also CHOLMOD's
// supernodal and simplicial factorisations of the same matrix in the same order, on as many
// threads. Every step prints its wall time and the processor time (user + system) spent
// meanwhile, and each problem the load average; the program runs with passive waiting
// (OMP_WAIT_POLICY=passive unless set), so that no idle thread spins.
//
// With KORVANE_BENCH_CROSSED=1 the problems are crossed factors instead, as in the InstEval
// data: each argument is a number of records, rated by students (one per 25 records) on
// instructors (one per 65 records) of 14 departments, the department a fixed factor.
//
// Usage: solver_bench [animals or records ...]   (default 10000 100000 1000000)
// KORVANE_BENCH_NODES sets the node pool (default 300 per equation plus 10^6); crossed
// problems of 2.5·10^5 records and more need room for their dense instructor block.
// KORVANE_BENCH_ORDER_FILE names the order file written (default /tmp/korvane_bench.kqo).
// KORVANE_BENCH_ORDER_ONLY=1 times the ordering alone (no factorisation).
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "solver/solver.h"
#include "timing.h"

#ifdef KORVANE_WITH_CHOLMOD
#include <cholmod.h>
#endif

using namespace korvane;
using namespace korvane::solver;

namespace {

using bench::Elapsed;
using bench::timed;

double peakMemoryGB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1048576.0;
}

struct Problem {
  std::int32_t nfixed = 10, herds = 0, animals = 0;
  DESIGNSTORE design;
  std::vector<std::int32_t> rowptr, cols;  // A^-1 lower rows, diagonal last
  std::vector<double> vals;
  std::int32_t ndense() const { return 1 + nfixed; }
  std::int32_t firstAnimal() const { return 2 + nfixed; }
  std::int32_t firstHerd() const { return firstAnimal() + animals; }
  std::int32_t nexteqn() const { return firstHerd() + herds - 1; }
};

Problem makeProblem(std::int32_t animals, unsigned seed) {
  Problem pb;
  pb.animals = animals;
  pb.herds = std::max(10, animals / 100);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> norm;
  // Pedigree over generations: animals live in herds; a dam is a recent animal of the same herd
  // and a sire one of a few hundred earlier males used across herds (each parent known with
  // probability 0.9). The first tenth are founders.
  std::vector<std::vector<std::pair<std::int32_t, double>>> lower(animals + 1);
  const std::int32_t founders = std::max(10, animals / 10);
  std::vector<std::int32_t> herdOf(animals + 1);
  std::vector<std::vector<std::int32_t>> inHerd(pb.herds);
  std::vector<std::int32_t> sires;
  for (std::int32_t i = 1; i <= animals; ++i) {
    const std::int32_t h = static_cast<std::int32_t>(rng() % pb.herds);
    herdOf[i] = h;
    std::int32_t s = 0, d = 0;
    if (i > founders) {
      if (!sires.empty() && rng() % 10) s = sires[rng() % sires.size()];
      auto& mates = inHerd[h];
      if (!mates.empty() && rng() % 10) {
        const std::size_t window = std::min<std::size_t>(mates.size(), 40);
        d = mates[mates.size() - 1 - rng() % window];
      }
      if (d == s) d = 0;
    }
    inHerd[h].push_back(i);
    if (rng() % 200 == 0 && sires.size() < 300 + static_cast<std::size_t>(animals / 1000))
      sires.push_back(i);
    const double dii = (s == 0 && d == 0) ? 1.0 : (s == 0 || d == 0 ? 0.75 : 0.5);
    std::vector<std::pair<std::int32_t, double>> t{{i, 1.0}};
    if (s) t.push_back({s, -0.5});
    if (d) t.push_back({d, -0.5});
    for (auto& a : t)
      for (auto& b : t)
        if (b.first <= a.first) lower[a.first].push_back({b.first, a.second * b.second / dii});
  }
  pb.rowptr.push_back(1);
  for (std::int32_t r = 1; r <= animals; ++r) {
    auto& row = lower[r];
    std::sort(row.begin(), row.end());
    for (std::size_t k = 0; k < row.size();) {
      std::size_t l = k;
      double v = 0.0;
      while (l < row.size() && row[l].first == row[k].first) v += row[l++].second;
      pb.cols.push_back(row[k].first);
      pb.vals.push_back(v);
      k = l;
    }
    pb.rowptr.push_back(static_cast<std::int32_t>(pb.cols.size()) + 1);
  }
  // Records: 80% of the animals have one, in a herd and a level of the fixed factor.
  pb.design.DESIGNPTR.push_back(1);
  for (std::int32_t i = 1; i <= animals; ++i) {
    if (rng() % 5 == 0) continue;
    const std::int32_t level = static_cast<std::int32_t>(rng() % pb.nfixed);
    const std::int32_t herd = herdOf[i];
    std::vector<std::pair<std::int32_t, double>> row{{1, 100.0 + 10.0 * norm(rng)}, {2, 1.0}};
    if (level > 0) row.push_back({2 + level, 1.0});
    row.push_back({pb.firstAnimal() + i - 1, 1.0});
    row.push_back({pb.firstHerd() + herd, 1.0});
    for (auto& [c, x] : row) {
      pb.design.DESIGNCOL.push_back(c);
      pb.design.DESIGNVAL.push_back(x);
    }
    pb.design.DESIGNPTR.push_back(static_cast<std::int64_t>(pb.design.DESIGNCOL.size()) + 1);
  }
  return pb;
}

// Crossed students and instructors: a student rates instructors of two home departments four
// times in five and any instructor otherwise. The student term keeps the identity as its
// relationship matrix, so that the set-up is that of the animal model.
Problem makeCrossed(std::int32_t records, unsigned seed) {
  constexpr std::int32_t kDepartments = 14;
  Problem pb;
  pb.nfixed = kDepartments;
  pb.animals = std::max(10, records / 25);
  pb.herds = std::max(kDepartments, records / 65);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> norm;
  for (std::int32_t i = 1; i <= pb.animals; ++i) {
    pb.cols.push_back(i);
    pb.vals.push_back(1.0);
  }
  for (std::int32_t i = 0; i <= pb.animals; ++i) pb.rowptr.push_back(i + 1);
  auto instructorIn = [&](std::int32_t dept) {
    const std::int32_t perDept = pb.herds / kDepartments;
    return std::min(pb.herds - 1, dept * perDept + static_cast<std::int32_t>(rng() % perDept));
  };
  pb.design.DESIGNPTR.push_back(1);
  for (std::int32_t k = 0; k < records; ++k) {
    const std::int32_t student = static_cast<std::int32_t>(rng() % pb.animals);
    const std::int32_t home = student % kDepartments, other = (student / kDepartments) % kDepartments;
    const std::int32_t instructor =
        rng() % 5 ? instructorIn(rng() % 2 ? home : other) : static_cast<std::int32_t>(rng() % pb.herds);
    const std::int32_t dept = instructor / std::max(1, pb.herds / kDepartments);
    std::vector<std::pair<std::int32_t, double>> row{{1, 3.0 + norm(rng)}, {2, 1.0}};
    if (dept > 0 && dept < pb.nfixed) row.push_back({2 + dept, 1.0});
    row.push_back({pb.firstAnimal() + student, 1.0});
    row.push_back({pb.firstHerd() + instructor, 1.0});
    for (auto& [c, x] : row) {
      pb.design.DESIGNCOL.push_back(c);
      pb.design.DESIGNVAL.push_back(x);
    }
    pb.design.DESIGNPTR.push_back(static_cast<std::int64_t>(pb.design.DESIGNCOL.size()) + 1);
  }
  return pb;
}

struct Run {
  Job job;
  EQUATIONS eq;
  FACTORROWS rows;
  std::vector<std::int32_t> permStore;
  EQPERMVIEW perm;
  std::vector<double> soln, dinv, ypy;
  SOLVEVECTORS v;
  std::vector<RELMATENTRY> relmat{RELMATENTRY{}};
  std::int32_t nedf = 0;
};

void setUp(Run& r, Problem& pb, std::int64_t nodes) {
  Job& job = r.job;
  jobcontrol::ALLOCATEWORKSPACE(job.work, 2 * nodes + 4 * static_cast<std::int64_t>(pb.cols.size()) +
                                              4 * static_cast<std::int64_t>(pb.nexteqn()) + 100000);
  job.NTHREADS = omp_get_max_threads();
  job.PHASECODE = 6500;
  auto term = [](int size, int link) {
    model::TERMREC t;
    t.word(2) = size;
    t.word(4) = link;
    return t;
  };
  job.model.MODELTERMS = {term(1, 0), term(pb.nfixed - 1, 0), term(pb.animals, 10001),
                          term(pb.herds, 2)};
  model::STRUCREC animal;
  animal.word(1) = pb.animals;
  animal.word(2) = -1;
  animal.word(3) = 1;
  animal.word(4) = 1;
  job.model.STRUC = {animal};
  job.fit.params.GAMMAS = {0.5, 0.2};
  job.fit.params.GAMMASTR = {1, 1};
  job.fit.params.NGAMMA = 2;
  RELMATENTRY& e = r.relmat[0];
  e[0] = pb.animals;
  e[1] = 7;
  e[2] = jobcontrol::TAKEIWORK(job, pb.animals + 1);
  e[3] = jobcontrol::TAKEIWORK(job, static_cast<std::int64_t>(pb.cols.size()));
  e[4] = jobcontrol::TAKERWORK(job, 1);
  e[5] = jobcontrol::TAKERWORK(job, static_cast<std::int64_t>(pb.vals.size()));
  for (std::int32_t i = 0; i <= pb.animals; ++i) job.work.I(e[2] + i) = pb.rowptr[i];
  for (std::size_t k = 0; k < pb.cols.size(); ++k) {
    job.work.I(e[3] + k) = pb.cols[k];
    job.work.R(e[5] + k) = pb.vals[k];
  }
  job.work.R(e[4]) = 0.0;
  EQUATIONS& eq = r.eq;
  eq.NDENSE = pb.ndense();
  eq.NEXTEQN = eq.NEXTEQN2 = pb.nexteqn();
  eq.DENSELEN = static_cast<std::int64_t>(eq.NDENSE) * (eq.NDENSE + 1) / 2;
  eq.DENSETRI = job.work.RPTR(jobcontrol::TAKERWORK(job, eq.DENSELEN));
  eq.pool.a = job.work.RPTR(jobcontrol::TAKERWORK(job, nodes));
  eq.pool.iw = job.work.IPTR(jobcontrol::TAKEIWORK(job, 2 * nodes));
  eq.pool.TOPLIMIT = nodes;
  eq.NODELIMIT = std::min<std::int64_t>(nodes / 4, 2000000000);
  r.rows.RESIZE(eq.NEXTEQN);
  r.permStore.assign(2 * static_cast<std::size_t>(eq.NEXTEQN), 0);
  r.perm.p = r.permStore.data();
  r.perm.POS(1) = -1;
  r.soln.assign(eq.NEXTEQN, 0.0);
  r.dinv.assign(eq.NEXTEQN, 0.0);
  r.ypy.assign(eq.NDENSE, 0.0);
  r.v.SOLN = r.soln.data();
  r.v.DINV = r.dinv.data();
  r.v.YPYSTEPS = r.ypy.data();
}

// The model as the solver reads it, the animal term's relationship matrix in the workspace.
MODELINPUT modelInput(Run& r) {
  return {r.job.model, r.job.fit.params, {r.relmat, static_cast<std::int32_t>(r.relmat.size()), r.job.work}};
}

void formEquations(Run& r, Problem& pb) {
  PASSSTATE pass;
  FORMSSP(r.job, modelInput(r), r.eq, pb.design, pass);
  ADDGINVERSE(r.job, modelInput(r), r.eq, pass);
}

#ifdef KORVANE_WITH_CHOLMOD
// CHOLMOD's supernodal factorisation of the coefficient matrix (equations 2..n) in our order.
void cholmodFactor(Run& r, bool supernodal, Elapsed& factor, double& logdet) {
  EQUATIONS& eq = r.eq;
  const std::int64_t n = eq.NEXTEQN - 1;
  std::vector<std::vector<std::pair<std::int32_t, double>>> colsOf(n);
  for (std::int32_t i = 2; i <= eq.NDENSE; ++i)
    for (std::int32_t j = 2; j <= i; ++j)
      if (eq.D(i, j) != 0.0) colsOf[j - 2].push_back({i - 2, eq.D(i, j)});
  for (std::int32_t e = eq.NDENSE + 1; e <= eq.NEXTEQN; ++e)
    for (std::int64_t k = eq.HEAD(e); k != 0; k = eq.pool.NEXT(k))
      if (eq.pool.COL(k) >= 2) colsOf[eq.pool.COL(k) - 2].push_back({e - 2, eq.pool.A(k)});
  cholmod_common c;
  cholmod_start(&c);
  std::int64_t nnz = 0;
  for (auto& col : colsOf) nnz += static_cast<std::int64_t>(col.size());
  cholmod_sparse* A = cholmod_allocate_sparse(n, n, nnz, 1, 1, -1, CHOLMOD_REAL, &c);
  int* Ap = static_cast<int*>(A->p);
  int* Ai = static_cast<int*>(A->i);
  double* Ax = static_cast<double*>(A->x);
  std::int64_t pos = 0;
  for (std::int64_t j = 0; j < n; ++j) {
    Ap[j] = static_cast<int>(pos);
    std::sort(colsOf[j].begin(), colsOf[j].end());
    for (auto& [i, x] : colsOf[j]) {
      Ai[pos] = i;
      Ax[pos++] = x;
    }
  }
  Ap[n] = static_cast<int>(pos);
  // Our order eliminates from the highest position down: CHOLMOD's first pivot is our last
  // position. The dense block goes last.
  std::vector<int> perm;
  for (std::int32_t k = eq.NEXTEQN; k >= 2; --k) perm.push_back(r.perm.EQN(k) - 2);
  c.supernodal = supernodal ? CHOLMOD_SUPERNODAL : CHOLMOD_SIMPLICIAL;
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.postorder = 1;
  // CHOLMOD's parallelism is its OpenMP loops and the BLAS: both get the benchmark's threads,
  // and OpenBLAS's pool is ended afterwards, as the program ends it.
  cholmod_factor* L = cholmod_analyze_p(A, perm.data(), nullptr, 0, &c);
  openblas_set_num_threads(omp_get_max_threads());
  factor = timed([&] { cholmod_factorize(A, L, &c); });
  openblas_set_num_threads(1);
  if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
  logdet = 0.0;
  const double* Lx = static_cast<double*>(L->x);
  if (L->is_super) {
    const int* super = static_cast<int*>(L->super);
    const int* pi = static_cast<int*>(L->pi);
    const int* px = static_cast<int*>(L->px);
    for (std::size_t s = 0; s < L->nsuper; ++s) {
      const int k1 = super[s], k2 = super[s + 1];
      const int nrow = pi[s + 1] - pi[s];
      for (int j = 0; j < k2 - k1; ++j) logdet += 2.0 * std::log(Lx[px[s] + j * nrow + j]);
    }
  } else {  // simplicial LDL': D on the diagonal
    const int* Lp = static_cast<int*>(L->p);
    for (std::size_t j = 0; j < L->n; ++j) logdet += std::log(std::abs(Lx[Lp[j]]));
  }
  cholmod_free_factor(&L, &c);
  cholmod_free_sparse(&A, &c);
  cholmod_finish(&c);
}
#endif

void benchmark(std::int32_t animals) {
  Problem pb = std::getenv("KORVANE_BENCH_CROSSED") ? makeCrossed(animals, 12345u + animals)
                                                    : makeProblem(animals, 12345u + animals);
  const char* pool = std::getenv("KORVANE_BENCH_NODES");
  const std::int64_t nodes = pool ? std::atoll(pool) : 300LL * pb.nexteqn() + 1000000;
  std::vector<int> methods{8, 1};
  if (const char* m = std::getenv("KORVANE_BENCH_METHODS")) {
    methods.clear();
    for (const char* p = m; *p;) {
      char* end = nullptr;
      methods.push_back(static_cast<int>(std::strtol(p, &end, 10)));
      p = *end ? end + 1 : end;
    }
  }
  for (int method : methods) {
    Run r;
    setUp(r, pb, nodes);
    formEquations(r, pb);
    if (r.job.JOBSTATUS != 0) {
      std::printf("form failed: %s\n", r.job.messages.MSGTEXT[0].c_str());
      return;
    }
    std::int32_t m = method;
    const double load = bench::loadAverage();
    const char* orderFile = std::getenv("KORVANE_BENCH_ORDER_FILE");
    const Elapsed order = timed([&] {
      FORMORDER(r.job, modelInput(r), r.eq, r.perm, r.rows, m, r.job.run.EQNFALLBACK,
                orderFile ? orderFile : "/tmp/korvane_bench.kqo");
    });
    if (std::getenv("KORVANE_BENCH_ORDER_ONLY")) {
      std::printf("n=%d method=%d threads=%d load %.1f  order %.3f %.3f  (wall s / processor s)\n", pb.nexteqn(),
                  method, r.job.NTHREADS, load, order.wall, order.cpu);
      std::fflush(stdout);
      continue;
    }
    const Elapsed build = timed([&] { SOLVA(r.job, r.eq, r.perm, r.rows, r.v, r.nedf, method); });
    if (r.job.JOBSTATUS != 0) {
      std::printf("solve failed: %s\n", r.job.messages.MSGTEXT[0].c_str());
      return;
    }
    const double logdet1 = r.v.LOGDETC;
    const std::int64_t factorNodes = r.rows.CROWPTR[0];
    // A second pass with the kept pattern: reload and eliminate only. CHOLMOD gets the same
    // matrix and order (the order step does not change the store).
    formEquations(r, pb);
    Elapsed chSuper, chSimple;
    double chLog = 0, chLog2 = 0;
    bool cholmod = false;
#ifdef KORVANE_WITH_CHOLMOD
    cholmod = std::getenv("KORVANE_BENCH_NO_CHOLMOD") == nullptr;
    if (cholmod) {
      cholmodFactor(r, true, chSuper, chLog);
      cholmodFactor(r, false, chSimple, chLog2);
    }
#endif
    r.v.LOGDETC = 0.0;
    r.nedf = 0;
    const Elapsed factor = timed([&] { SOLVA(r.job, r.eq, r.perm, r.rows, r.v, r.nedf, method); });
    std::int32_t sno = std::getenv("KORVANE_BENCH_SNO") ? std::atoi(std::getenv("KORVANE_BENCH_SNO")) : 20;
    const Elapsed inverse = timed([&] { FORMCI(r.job, r.eq, r.perm, r.rows, r.dinv.data(), sno); });
    std::printf("n=%d method=%d threads=%d load %.1f  nnz(L)=%lld  peak %.2f GB   (wall s / processor s)\n",
                pb.nexteqn(), method, r.job.NTHREADS, load, static_cast<long long>(factorNodes), peakMemoryGB());
    auto line = [](const char* what, Elapsed e) { std::printf("  %-34s %8.2f %8.2f\n", what, e.wall, e.cpu); };
    line("order", order);
    line("factor, pattern built", build);
    line("factor, values reloaded", factor);
    line("selected inverse", inverse);
    const Elapsed both{factor.wall + inverse.wall, factor.cpu + inverse.cpu};
    line("factor reloaded + selected inverse", both);
    if (cholmod) {
      line("CHOLMOD supernodal factorise", chSuper);
      line("CHOLMOD simplicial factorise", chSimple);
      std::printf("  ratio (factor + inverse) / CHOLMOD supernodal: wall %.2f, processor %.2f;"
                  "  log|C| %.10g %.10g ours %.10g\n",
                  both.wall / chSuper.wall, both.cpu / chSuper.cpu, chLog, chLog2, logdet1);
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::waitPassively(argv);
  std::vector<std::int32_t> sizes{10000, 100000, 1000000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  }
  for (std::int32_t n : sizes) benchmark(n);
  return 0;
}
