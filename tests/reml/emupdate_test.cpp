#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "reml/emupdate.h"
#include "reml/reml.h"

using namespace korvane;
using namespace korvane::reml;
using korvane::model::StrucWord;

namespace {

bool queued(const Job& job, const std::string& text) {
  for (int k = 0; k < job.messages.MSGCOUNT; ++k)
    if (job.messages.MSGTEXT[k] == text) return true;
  return false;
}

// Full m x m matrix from a lower triangle by rows.
std::vector<double> full(const std::vector<double>& t, int m) {
  std::vector<double> A(m * m);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b <= a; ++b) A[a * m + b] = A[b * m + a] = t[a * (a + 1) / 2 + b];
  return A;
}

// A job with one us record of order m over parameters 1..p (term size m * levels) and the
// fit's score vector (parameter q at SCORE[q]).
struct UsJob {
  Job job;
  FITSTATE fit;
  std::vector<double> x;
  UsJob(int m, int levels, const std::vector<double>& G, const std::vector<double>& S,
        const std::vector<double>& step) {
    model::STRUCREC rec;
    rec.word(StrucWord::kDimension) = m;
    rec.word(StrucWord::kClass) = 9;
    rec.word(StrucWord::kNParameters) = m * (m + 1) / 2;
    rec.word(StrucWord::kFirstParameter) = 1;
    rec.word(StrucWord::kTermSize) = m * levels;
    job.model.STRUC.push_back(rec);
    job.fit.params.GAMMAS = G;
    job.fit.params.NGAMMA = static_cast<int>(G.size());
    job.fit.params.GAMMASTR.assign(G.size(), 1);
    fit.SCORE.assign(G.size() + 1, 0.0);
    for (std::size_t k = 0; k < S.size(); ++k) fit.SCORE[k + 1] = S[k];
    x = step;
  }
};

}  // namespace

TEST(EmUpdateUs, WorkedTwoByTwo) {
  Job job;
  std::vector<double> G(3), G0{1, 0.5, 1}, S{0.1, 0, 0.1}, W(2);
  EMUPDATEUS(job, G.data(), G0.data(), S.data(), W.data(), 2, 10);
  EXPECT_NEAR(S[0], 0.2, 1e-15);
  EXPECT_NEAR(S[1], 0.0, 1e-15);
  EXPECT_NEAR(S[2], 0.2, 1e-15);
  EXPECT_NEAR(G[0], 1.025, 1e-14);
  EXPECT_NEAR(G[1], 0.52, 1e-14);
  EXPECT_NEAR(G[2], 1.025, 1e-14);
  EXPECT_TRUE(queued(job, "EM update of US structure to keep it positive definite"));
}

// Order 3 against G0 + (2/q) G0 D G0 formed with full matrices, D the derivative matrix
// (the scores of off-diagonal elements count both triangles: S(a,b) = 2 D(a,b)).
TEST(EmUpdateUs, OrderThreeAgainstFullMatrices) {
  const int m = 3, q = 7;
  const std::vector<double> G0{4, 1, 3, -0.5, 0.2, 2}, S{0.3, -0.2, 0.1, 0.05, 0.4, -0.25};
  std::vector<double> Dt(6);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b <= a; ++b) Dt[a * (a + 1) / 2 + b] = a == b ? S[a * (a + 1) / 2 + b] : 0.5 * S[a * (a + 1) / 2 + b];
  const auto Gf = full(G0, m), Df = full(Dt, m);
  std::vector<double> GD(9, 0.0), GDG(9, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      for (int k = 0; k < m; ++k) GD[i * m + j] += Gf[i * m + k] * Df[k * m + j];
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      for (int k = 0; k < m; ++k) GDG[i * m + j] += GD[i * m + k] * Gf[k * m + j];
  Job job;
  std::vector<double> G(6), Sc = S, W(3);
  EMUPDATEUS(job, G.data(), G0.data(), Sc.data(), W.data(), m, q);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b <= a; ++b)
      EXPECT_NEAR(G[a * (a + 1) / 2 + b], Gf[a * m + b] + 2.0 / q * GDG[a * m + b], 1e-13) << a << b;
}

// A (1,1) element driven negative is moved half-way back, with the support Warning.
TEST(EmUpdateUs, NegativeFirstElementHalvedBack) {
  Job job;
  std::vector<double> G(3), G0{1, 0, 1}, S{-2, 0, 0}, W(2);
  EMUPDATEUS(job, G.data(), G0.data(), S.data(), W.data(), 2, 1);  // G(1,1) = 1 - 4 = -3
  EXPECT_NEAR(G[0], -1.0, 1e-15);
  EXPECT_NEAR(G[2], 1.0, 1e-15);
  EXPECT_EQ(job.messages.MSGCOUNT, 2);
  EXPECT_EQ(job.messages.MSGTEXT[0].rfind("Please send this job to ", 0), 0u);
  EXPECT_NE(job.messages.MSGTEXT[0].find(" ref  E74EM"), std::string::npos);
}

// A full step that stays positive definite is shortened to 0.7 and accepted.
TEST(UsSafeguard, FullStepShortened) {
  UsJob t(2, 5, {1, 0.5, 1}, {0, 0, 0}, {0.1, 0.0, 0.1});
  double step = 1.0, vpen = 1.0;
  std::int32_t nadj = 0;
  const std::vector<double> g0 = t.job.fit.params.GAMMAS;
  USSAFEGUARD u{g0, t.x.data(), step, vpen, nadj, false};
  EXPECT_TRUE(USSAFEGUARDSTAGE(t.job, t.fit, u));
  EXPECT_DOUBLE_EQ(step, sp(0.7f));
  EXPECT_EQ(nadj, 0);
  EXPECT_EQ(t.job.fit.params.GAMMASTR[0], 1);
  EXPECT_EQ(t.job.messages.MSGCOUNT, 0);
}

// An indefinite trial shortens the step 0.5 -> 0.2 and then takes the EM update: the step
// size is restored, the parameters get the EM values, code 71 and a zero step.
TEST(UsSafeguard, IndefiniteTrialTakesEmUpdate) {
  // G + s x = [[1, 0.9 + 2s], [., 1]]: indefinite for every s >= 0.05.
  UsJob t(2, 4, {1, 0.9, 1}, {0.1, 0.2, -0.1}, {0.0, 2.0, 0.0});
  double step = 0.5, vpen = 1.0;
  std::int32_t nadj = 0;
  const std::vector<double> g0 = t.job.fit.params.GAMMAS;
  USSAFEGUARD u{g0, t.x.data(), step, vpen, nadj, false};
  EXPECT_TRUE(USSAFEGUARDSTAGE(t.job, t.fit, u));
  EXPECT_DOUBLE_EQ(step, 0.5);
  EXPECT_DOUBLE_EQ(vpen, sp(1.01f));
  EXPECT_EQ(nadj, 3);
  std::vector<double> G(3), S{0.1, 0.2, -0.1}, W(2);
  Job ref;
  EMUPDATEUS(ref, G.data(), g0.data(), S.data(), W.data(), 2, 4);
  for (int k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(t.job.fit.params.GAMMAS[k], G[k]);
    EXPECT_EQ(t.job.fit.params.GAMMASTR[k], 71);
    EXPECT_EQ(t.x[k], 0.0);
  }
  EXPECT_TRUE(queued(t.job, "EM update of US structure to keep it positive definite"));
}

// A first diagonal element falling below 1e-4 goes straight to the EM update; a record whose
// first parameter is fixed is never checked.
TEST(UsSafeguard, SmallFirstElementAndFixedRecord) {
  {
    UsJob t(2, 3, {0.5, 0.0, 1}, {0, 0, 0}, {-1.0, 0.0, 0.0});
    double step = 0.5, vpen = 1.0;
    std::int32_t nadj = 0;
    const std::vector<double> g0 = t.job.fit.params.GAMMAS;
    USSAFEGUARD u{g0, t.x.data(), step, vpen, nadj, false};
    USSAFEGUARDSTAGE(t.job, t.fit, u);
    EXPECT_DOUBLE_EQ(step, 0.5);
    EXPECT_EQ(t.job.fit.params.GAMMASTR[0], 71);
  }
  {
    UsJob t(2, 3, {1, 0.9, 1}, {0, 0, 0}, {0.0, 2.0, 0.0});
    t.job.fit.params.GAMMASTR[0] = 4;
    double step = 0.5, vpen = 1.0;
    std::int32_t nadj = 0;
    const std::vector<double> g0 = t.job.fit.params.GAMMAS;
    USSAFEGUARD u{g0, t.x.data(), step, vpen, nadj, false};
    USSAFEGUARDSTAGE(t.job, t.fit, u);
    EXPECT_DOUBLE_EQ(step, 0.5);
    EXPECT_EQ(nadj, 0);
    EXPECT_EQ(t.x[1], 2.0);
  }
}
