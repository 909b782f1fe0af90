// Benchmark of PREDICT on a model of about 10^5 equations: y ~ mu site !r geno hy with 20
// sites, 1000 genotypes and 99000 herd-years (two records each, crossed at random with the
// genotypes). The job runs in this process (one REML iteration); then the parts of a
// prediction are timed again on its state: the rows of the 1000-cell statements (PREDICT geno,
// and PREDICT geno !SED with the full 1001 x 1001 variance matrix), the solve at the final
// parameters and the absorption of each statement through the factor.
//
// Usage: predict_bench [herd-years]   (default 99000)
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "driver/mainprogram.h"
#include "driver/phases.h"
#include "predict/predict.h"
#include "predict/records.h"
#include "reml/reml.h"
#include "report/fitreport.h"

using namespace korvane;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void writeData(const std::string& path, int herdYears) {
  std::mt19937 rng(18);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_int_distribution<int> geno(1, 1000), site(1, 20);
  std::vector<double> g(1001);
  for (double& v : g) v = noise(rng);
  std::ofstream out(path);
  out << "site,geno,hy,y\n";
  for (int h = 1; h <= herdYears; ++h) {
    const double he = 0.7 * noise(rng);
    for (int r = 0; r < 2; ++r) {
      const int s = site(rng), k = geno(rng);
      out << s << ',' << k << ',' << h << ',' << 50.0 + 0.1 * s + g[k] + he + noise(rng) << '\n';
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int herdYears = argc > 1 ? std::atoi(argv[1]) : 99000;
  const auto dir = std::filesystem::temp_directory_path() / ("korvane_predict_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  writeData("bench.csv", herdYears);
  std::ofstream("bench.ks") << "Predict benchmark\n site !I 20\n geno !I 1000\n hy !I " << herdYears
                            << "\n y\nbench.csv !SKIP 1 !MAX 1 !DDF -1\n"
                            << "y ~ mu site !r geno hy\nPREDICT geno\nPREDICT geno !SED\n";

  auto job = std::make_unique<Job>();
  job->files.JOBFILE = "bench.ks";
  job->files.INSTEMLEN = 5;
  jobcontrol::OPENINPUT(*job, kCommandFile, "bench.ks");
  driver::INSTALLROUTINES(*job);
  reml::FITSTATE fit;
  driver::PHASES phases;
  phases.FIT = [&fit](Job& j) {
    model::DESIGNSTORE& design = j.model.DESIGN;
    if (!reml::REMLSETUP(j, fit, design, true)) return;
    reml::REMLFIT(j, fit, design);
    report::FITREPORT(j, fit, design);
  };
  const double t0 = now();
  std::streambuf* screen = std::cout.rdbuf();
  std::ostringstream quiet;
  std::cout.rdbuf(quiet.rdbuf());
  driver::RUNCOMMANDLINE(*job, phases);
  std::cout.rdbuf(screen);
  const double tJob = now() - t0;
  if (!job->pred.work.FORMED) {
    std::fprintf(stderr, "the job made no predictions:\n%s\n", quiet.str().c_str());
    return 1;
  }

  // The parts again, on the job's final state.
  Job& j = *job;
  // The rows again in the places they took (the store's first slices of each workspace).
  j.work.IWUSED = j.pred.work.ROWPTR - 1;
  j.work.RWUSED = j.pred.work.ROWVAL - 1;
  double t = now();
  predict::SETUPPREDICT(j);
  const double tRows = now() - t;
  t = now();
  fit.ctl.PASS() = reml::kPassSolveOnly;
  reml::REMLITERATION(j, fit, j.model.DESIGN);
  const double tSolve = now() - t;
  j.pred.NPREDICT() = 1;
  t = now();
  predict::ABSORBPREDICT(j, fit.eq, fit.perm(), fit.rows, fit.DINV.data());
  const double tPlain = now() - t;
  j.pred.NPREDICT() = 2;
  t = now();
  predict::ABSORBPREDICT(j, fit.eq, fit.perm(), fit.rows, fit.DINV.data());
  const double tBoth = now() - t;

  std::printf("equations %d, records %d, threads %d\n", j.model.NEXTEQN, j.model.NDESIGNROWS, omp_get_max_threads());
  std::printf("whole job (1 iteration, report, predictions)  %8.2f s\n", tJob);
  std::printf("prediction rows, 2 x 1000 cells               %8.3f s\n", tRows);
  std::printf("solve at the final parameters                  %8.3f s\n", tSolve);
  std::printf("absorption, PREDICT geno                       %8.3f s\n", tPlain);
  std::printf("absorption, PREDICT geno !SED (1001 x 1001)    %8.3f s\n", tBoth - tPlain);
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir);
  return 0;
}
