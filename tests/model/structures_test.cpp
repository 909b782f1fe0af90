// Structure records and initial parameter values, on small hand-built variable tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "model/structures.h"

namespace {

using korvane::Job;
using namespace korvane::model;

// A row of the fake variable table. The brace lists below fill the fields by position (kind,
// levels, w3, w4, w8, w9, name), so reordering the fields would silently change the meaning of the
// rows built by add, factor, vfunc and inter.
struct Var {
  std::int32_t kind = 0, levels = 1, w3 = 0, w4 = 0, w8 = 0;
  float w9 = 0.0f;
  std::string name;
};

// A variable table, relationship-matrix table and argument strings held in plain vectors.
class FakeView : public STRUCVIEW {
 public:
  std::vector<Var> vars;
  std::vector<std::string> strings;
  std::vector<std::int32_t> relmatOrders{0};  // entry 1: no pedigree
  std::int32_t fileKind = 1;

  // Variables are numbered from 1: the size after the push is the new number, and the accessors
  // below read vars[v - 1]. That leaves 0 free to mean no variable, for which name() returns an
  // empty string.
  std::int32_t add(Var v) {
    vars.push_back(std::move(v));
    return static_cast<std::int32_t>(vars.size());
  }
  std::int32_t factor(const std::string& name, std::int32_t levels) {
    return add({2, levels, 0, 0, 0, 0.0f, name});
  }
  // str is the 1-based number of an argument string in strings, kept in w8. The default 0 means
  // the function was written without arguments.
  std::int32_t vfunc(const std::string& name, std::int32_t levels, std::int32_t str = 0) {
    return add({8, levels, 0, 0, str, 0.0f, name});
  }
  // A product keeps its component numbers in w3 and w4, and its levels are the product of theirs:
  // a factor of 3 levels with ar1(B) of 4 gives 12. Both components must already be in the table,
  // because their levels and names are read here.
  std::int32_t inter(std::int32_t a, std::int32_t b) {
    return add({6, vars[a - 1].levels * vars[b - 1].levels, a, b, 0, 1.0f,
                vars[a - 1].name + "." + vars[b - 1].name});
  }

  std::int32_t kind(std::int32_t v) const override { return vars[v - 1].kind; }
  std::int32_t levels(std::int32_t v) const override { return vars[v - 1].levels; }
  void setLevels(std::int32_t v, std::int32_t n) override { vars[v - 1].levels = n; }
  // Words 3, 4 and 8 are backed by fields; another word number reads as 0 instead of failing, so
  // code that starts to use a further word needs a new case here.
  std::int32_t word(std::int32_t v, int k) const override {
    const Var& x = vars[v - 1];
    return k == 3 ? x.w3 : k == 4 ? x.w4 : k == 8 ? x.w8 : 0;
  }
  float remembered(std::int32_t v) const override { return vars[v - 1].w9; }
  void setRemembered(std::int32_t v, float value) override { vars[v - 1].w9 = value; }
  std::string name(std::int32_t v) const override { return v >= 1 ? vars[v - 1].name : ""; }
  std::int32_t NRELMAT() const override { return static_cast<std::int32_t>(relmatOrders.size()); }
  std::int32_t relmatOrder(std::int32_t e) const override { return relmatOrders[e - 1]; }
  bool relmatHasMatrix(std::int32_t) const override { return true; }
  void relmatReinvert(std::int32_t) override {}
  void openMrmOutput() override {}
  std::int32_t NASSIGN() const override { return static_cast<std::int32_t>(strings.size()); }
  std::string assignBody(std::int32_t s) const override { return strings[s - 1]; }
  std::int32_t FILEKIND() const override { return fileKind; }
};

// GTest builds a fresh fixture for each test, so records and parameters number from 1 again.
// SIGMA2 is 2.0 so that a start value scaled by it (0.2) can be told from an unscaled one (0.1),
// and PHASECODE is the value an abort is expected to leave in JOBSTATUS.
struct Structures : ::testing::Test {
  Job job;
  FakeView view;
  std::string ksr = (korvane_test::processTempDir() / "korvane_struc_test.ksr").string();

  void SetUp() override {
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsr, ksr, false);
    job.PHASECODE = 50000;
    job.model.NTRAITS = 1;
    job.model.SIGMA2 = 2.0;
    // Term 1 is the fixed mean.
    const std::int32_t mu = view.add({5, 1, 0, -8, 0, 1.0f, "mu"});
    // With the mean in place, the first term a test adds is MODELTERMS[1], and NFIXED = 1 puts it
    // after the fixed terms.
    addModelTerm(mu, 1, 0);
    job.model.NFIXED = 1;
  }
  // The returned reference points into the vector, so adding another model term may invalidate it.
  // Finish with the reference before the next call.
  TERMREC& addModelTerm(std::int32_t var, std::int32_t size, std::int32_t link, float init = 0.0f) {
    TERMREC t;
    t.word(TermWord::kVariable) = var;
    t.word(TermWord::kSize) = size;
    t.word(TermWord::kLink) = link;
    t.setReal(TermWord::kInitial, init);
    job.model.MODELTERMS.push_back(t);
    return job.model.MODELTERMS.back();
  }
  TERMREC& addResidualTerm(std::int32_t var, std::int32_t size) {
    TERMREC t;
    t.word(TermWord::kVariable) = var;
    t.word(TermWord::kSize) = size;
    job.model.RESIDTERMS.push_back(t);
    return job.model.RESIDTERMS.back();
  }
  // Parameters are numbered from 1 in the structure records but stored from index 0. This helper
  // and rec() take the 1-based number, while direct uses of GAMMASTR and GAMMATYPE in the tests
  // take the index.
  double gamma(int q) const { return job.fit.params.GAMMAS[q - 1]; }
  const STRUCREC& rec(int k) const { return job.model.STRUC[k - 1]; }
  // Words 1..6 of record k: dimension, class, parameter count, first, variant, order.
  std::vector<std::int32_t> words(int k) const {
    return {rec(k).word(StrucWord::kDimension),   rec(k).word(StrucWord::kClass),
            rec(k).word(StrucWord::kNParameters), rec(k).word(StrucWord::kFirstParameter),
            rec(k).word(StrucWord::kVariant),     rec(k).word(StrucWord::kOrder)};
  }
  // Gives the severity of the first message that starts with prefix, or -1 when none does. rfind
  // with position 0 can match at the start only, so text later in a message does not count.
  int severityOf(const std::string& prefix) const {
    for (int k = 0; k < job.messages.MSGCOUNT; ++k)
      if (job.messages.MSGTEXT[k].rfind(prefix, 0) == 0) return job.messages.MSGSEVERITY[k];
    return -1;
  }
};

// The default is 0.1f widened to double, which differs slightly from the double 0.1. The tests
// compare start values with EXPECT_EQ, so they need exactly this value.
const double d01 = static_cast<double>(0.1f);

// The counts follow from the levels. ar1h on 5 levels has 1 correlation and 5 variances, 6 in all;
// us on 4 has 4 x 5 / 2 = 10; fa2 on 4 has 4 x 2 loadings and 4 specific variances, 12. For xfa2
// and rr2 the 6 levels include the 2 factors, which leaves 4: 4 x 2 + 4 = 12 for xfa2 and 4 x 2 =
// 8 for rr2.
TEST_F(Structures, ParameterCountsByVarianceFunction) {
  struct Case {
    const char* name;
    std::int32_t levels;
    std::int32_t cls, npar, variant, order;
  };
  const Case cases[] = {
      {"ar1h(Row)", 5, 1, 6, 5, 1},   {"ar2(Row)", 5, 1, 2, 0, 2},   {"ar1v(Row)", 5, 1, 2, 1, 1},
      {"arma(Row)", 5, 3, 2, 0, 1},   {"coru(A)", 4, 5, 1, 0, 1},    {"diag(A)", 3, 8, 3, 0, 1},
      {"us(A)", 4, 9, 10, 0, 1},      {"ante(A)", 3, 11, 6, 0, 1},   {"idv(A)", 4, 0, 1, 1, 1},
      {"fa2(Site)", 4, 15, 12, -1, 2}, {"facv1(Site)", 4, 15, 8, -1, 1},
      {"xfa2(Site)", 6, 15, 12, 1, 2}, {"rr2(Site)", 6, 15, 8, 0, 2},
  };
  for (const Case& c : cases) {
    Job j;
    j.model.SIGMA2 = 1.0;
    FakeView v;
    const std::int32_t comp = v.vfunc(c.name, c.levels);
    // DEFINESTRUCT fills in the last record of STRUC, so the caller has to add that record before
    // the call.
    j.model.STRUC.push_back(STRUCREC{});
    j.model.STRUC.back().word(StrucWord::kDimension) = c.levels;
    std::int32_t carried = 0;
    float init = 0.0f;
    DEFINESTRUCT(j, v, comp, carried, init, 0, d01, true);
    const STRUCREC& r = j.model.STRUC.back();
    EXPECT_EQ(r.word(StrucWord::kClass), c.cls) << c.name;
    EXPECT_EQ(r.word(StrucWord::kNParameters), c.npar) << c.name;
    EXPECT_EQ(r.word(StrucWord::kVariant), c.variant) << c.name;
    EXPECT_EQ(r.word(StrucWord::kOrder), c.order) << c.name;
    EXPECT_EQ(j.fit.params.NGAMMA, c.npar) << c.name;
    // The job is new for each case, so the first parameter is number 1. With a shared job the
    // numbers would run on from the case before.
    EXPECT_EQ(r.word(StrucWord::kFirstParameter), 1) << c.name;
    EXPECT_EQ(j.JOBSTATUS, 0) << c.name;
  }
}

TEST_F(Structures, UndefinedVarianceFunctionAborts) {
  const std::int32_t comp = view.vfunc("qq(A)", 3);
  job.model.STRUC.push_back(STRUCREC{});
  std::int32_t carried = 0;
  float init = 0.0f;
  DEFINESTRUCT(job, view, comp, carried, init, 0, d01, true);
  EXPECT_EQ(severityOf("E51 Undefined variance structure qq(A)"), korvane::jobcontrol::kAbort);
  EXPECT_EQ(job.fit.params.NGAMMA, 0);
  // A stopped job carries its PHASECODE in JOBSTATUS, here the 50000 set by the fixture. A job
  // that was not stopped has 0.
  EXPECT_EQ(job.JOBSTATUS, 50000);
}

TEST_F(Structures, MoreFactorsThanLevelsAbort) {
  // fa3 asks for 3 factors on 2 levels. The levels of rr3 include its factors, so 4 levels leave 4
  // - 3 = 1 for 3 factors, which is also too few.
  for (const auto& [name, levels] : std::vector<std::pair<std::string, int>>{{"fa3(Site)", 2}, {"rr3(Site)", 4}}) {
    Job j;
    j.PHASECODE = 5;
    FakeView v;
    const std::int32_t comp = v.vfunc(name, levels);
    j.model.STRUC.push_back(STRUCREC{});
    std::int32_t carried = 0;
    float init = 0.0f;
    DEFINESTRUCT(j, v, comp, carried, init, 0, d01, true);
    EXPECT_EQ(j.messages.MSGTEXT[0], "Too many factors for the levels of " + name);
    EXPECT_EQ(j.JOBSTATUS, 5);
  }
}

TEST_F(Structures, Ar1hInitialValues) {
  const std::int32_t v = view.vfunc("ar1h(Row)", 5);
  addModelTerm(v, 5, kLinkOwnScale);
  SETUPSTRUCTURES(job, view);
  ASSERT_EQ(job.model.STRUC.size(), 1u);
  EXPECT_EQ(words(1), (std::vector<std::int32_t>{5, 1, 6, 1, 5, 1}));
  EXPECT_EQ(job.fit.params.NGAMMA, 6);  // no scale added: the h variances carry it
  EXPECT_EQ(gamma(1), d01);
  // Parameter 1 is the correlation and starts at 0.1 unscaled. Parameters 2 to 6 are the five
  // variances and start at 0.1 x SIGMA2 = 0.2.
  for (int q = 2; q <= 6; ++q) EXPECT_EQ(gamma(q), d01 * 2.0);
  // The link of a term with records is the number of its first record plus 10000 times the number
  // of its records. One record starting at 1 gives 10001; a product with two gives 20001.
  EXPECT_EQ(job.model.MODELTERMS[1].word(TermWord::kLink), 1 + 10000);
}

TEST_F(Structures, FactorAnalyticCountsInModelTerms) {
  const std::int32_t fa = view.vfunc("fa2(Site)", 4);
  const std::int32_t xfa = view.vfunc("xfa2(Site)", 6);
  const std::int32_t rr = view.vfunc("rr2(Site)", 6);
  addModelTerm(fa, 4, kLinkOwnScale);
  addModelTerm(xfa, 6, kLinkOwnScale);
  addModelTerm(rr, 6, kLinkOwnScale);
  SETUPSTRUCTURES(job, view);
  ASSERT_EQ(job.model.STRUC.size(), 3u);
  EXPECT_EQ(words(1), (std::vector<std::int32_t>{4, 15, 12, 1, -1, 2}));
  EXPECT_EQ(words(2), (std::vector<std::int32_t>{6, 15, 12, 13, 1, 2}));
  // Parameters are numbered on from term to term: fa2 holds 1 to 12, xfa2 13 to 24 and rr2 25 to
  // 32, hence a first parameter of 25 here and an NGAMMA of 32.
  EXPECT_EQ(words(3), (std::vector<std::int32_t>{6, 15, 8, 25, 0, 2}));
  EXPECT_EQ(job.fit.params.NGAMMA, 32);
  EXPECT_EQ(gamma(1), double(0.04f));  // specific variances first
  EXPECT_EQ(gamma(5), double(0.2f));
  // Index 4 is parameter 5, the first loading after the four specific variances of fa2.
  EXPECT_EQ(job.fit.params.GAMMATYPE[4], 6);
  EXPECT_EQ(job.model.MODELTERMS[3].word(TermWord::kLink), 3 + 10000);
}

TEST_F(Structures, FactorTimesAr1GetsIdentityAndScaledAr1) {
  const std::int32_t A = view.factor("A", 3);
  const std::int32_t ar = view.vfunc("ar1(B)", 4);
  const std::int32_t t = view.inter(A, ar);
  addModelTerm(t, 12, kLinkOwnScale);
  SETUPSTRUCTURES(job, view);
  ASSERT_EQ(job.model.STRUC.size(), 2u);
  // Within a product a plain factor still needs a record to hold its dimension, but it is an
  // identity: class 0 and no parameters.
  EXPECT_EQ(words(1), (std::vector<std::int32_t>{3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rec(1).word(StrucWord::kComponent), A);
  // Neither A nor ar1 carries a variance, so a scale is added to the ar1 record. Its count goes
  // from 1 to 2 and its variant becomes 1, the same words that ar1v gets in the table of counts.
  EXPECT_EQ(words(2), (std::vector<std::int32_t>{4, 1, 2, 1, 1, 1}));
  EXPECT_EQ(rec(2).word(StrucWord::kTerm), t);
  EXPECT_EQ(rec(2).word(StrucWord::kTermSize), 12);
  EXPECT_EQ(job.model.MODELTERMS[1].word(TermWord::kLink), 1 + 20000);
  EXPECT_EQ(gamma(1), d01);        // the correlation
  EXPECT_EQ(gamma(2), d01 * 2.0);  // the added scale
}

TEST_F(Structures, PlainAndPedigreeFactorsWithOwnScale) {
  const std::int32_t A = view.factor("A", 3);
  const std::int32_t B = view.factor("B", 2);
  const std::int32_t AB = view.inter(A, B);
  const std::int32_t animal = view.add({4, 50, 0, 0, 0, 0.0f, "animal"});
  addModelTerm(A, 3, kLinkOwnScale);
  addModelTerm(AB, 6, kLinkOwnScale, 0.25f);
  addModelTerm(animal, 50, kLinkOwnScale);
  SETUPSTRUCTURES(job, view);
  // A: no record, one parameter d x SIGMA2, stored back as the term's initial value.
  EXPECT_EQ(job.model.MODELTERMS[1].word(TermWord::kLink), 1);
  // The value passes through float because it is also kept in the term's initial value, which is a
  // float.
  EXPECT_EQ(gamma(1), double(float(d01 * 2.0)));
  EXPECT_EQ(job.model.MODELTERMS[1].real(TermWord::kInitial), float(d01 * 2.0));
  // A.B with its own initial value.
  EXPECT_EQ(job.model.MODELTERMS[2].word(TermWord::kLink), 2);
  EXPECT_EQ(gamma(2), 0.25);
  // A pedigree factor starts at 0.1 whatever SIGMA2 is.
  ASSERT_EQ(job.model.STRUC.size(), 1u);
  // The record is the first one, as A and A.B made none, but its parameter is number 3, as those
  // two terms took 1 and 2. The link below therefore counts records and not parameters.
  EXPECT_EQ(words(1), (std::vector<std::int32_t>{50, -1, 1, 3, 0, 0}));
  EXPECT_EQ(gamma(3), d01);
  EXPECT_EQ(job.model.MODELTERMS[3].word(TermWord::kLink), 1 + 10000);
}

TEST_F(Structures, FixedPedigreeFactorGetsNoRecord) {
  const std::int32_t animal = view.add({4, 50, 0, 0, 0, 0.0f, "animal"});
  addModelTerm(animal, 50, 0);
  job.model.NFIXED = 2;  // the pedigree factor is the last fixed term
  SETUPSTRUCTURES(job, view);
  EXPECT_TRUE(job.model.STRUC.empty());
  EXPECT_EQ(job.model.MODELTERMS[1].word(TermWord::kLink), 0);
}

TEST_F(Structures, LinkZeroWithInitialValueAndPlainFactorsGetsNothing) {
  const std::int32_t A = view.factor("A", 3);
  addModelTerm(A, 3, 0, 0.5f);
  SETUPSTRUCTURES(job, view);
  EXPECT_TRUE(job.model.STRUC.empty());
  EXPECT_EQ(job.fit.params.NGAMMA, 0);
  EXPECT_EQ(job.model.MODELTERMS[1].word(TermWord::kLink), 0);
}

// The overlay us(G) has 6 levels, as many as A and B together (4 + 2). Its structure goes to the
// first covered term, B is marked with -2, and the overlay term keeps its own link.
TEST_F(Structures, OverlayCoversTheTermsBeforeIt) {
  const std::int32_t A = view.factor("A", 4);
  const std::int32_t B = view.factor("B", 2);
  const std::int32_t S = view.vfunc("us(G)", 6);
  addModelTerm(A, 4, kLinkOwnScale);
  addModelTerm(B, 2, kLinkOwnScale);
  addModelTerm(S, 6, kLinkOverlay);
  SETUPSTRUCTURES(job, view);
  EXPECT_EQ(job.model.MODELTERMS[3].word(TermWord::kLink), kLinkOverlay);
  EXPECT_EQ(job.model.MODELTERMS[2].word(TermWord::kLink), -2);
  // Term A took the overlay's structure: one us record of 21 parameters.
  ASSERT_EQ(job.model.STRUC.size(), 1u);
  // An unstructured matrix of dimension 6 has 6 x 7 / 2 = 21 parameters. A and B get none of their
  // own, which is why STRUC holds a single record.
  EXPECT_EQ(words(1), (std::vector<std::int32_t>{6, 9, 21, 1, 0, 1}));
  EXPECT_EQ(rec(1).word(StrucWord::kTerm), S);
  EXPECT_EQ(job.model.MODELTERMS[1].word(TermWord::kLink), 1 + 10000);
  // The channel has to be closed before the file is read back, so that buffered text has reached
  // it.
  korvane::jobcontrol::CLOSECHANNEL(job, korvane::kKsr);
  std::ifstream in(ksr);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Note: Variance structure us(G) applies to"), std::string::npos);
  EXPECT_NE(text.find("      model term A\n             and B\n"), std::string::npos);
}

// Only the 4 levels of A come before an overlay of 6, so it cannot be laid over them. The job is
// stopped and the overlay's link is left as it was.
TEST_F(Structures, OverlayLargerThanTheTermsFails) {
  const std::int32_t A = view.factor("A", 4);
  const std::int32_t S = view.vfunc("us(G)", 6);
  addModelTerm(A, 4, kLinkOwnScale);
  addModelTerm(S, 6, kLinkOverlay);
  SETUPSTRUCTURES(job, view);
  EXPECT_EQ(severityOf("Failed to overlay us(G)"), korvane::jobcontrol::kAbort);
  EXPECT_EQ(job.model.MODELTERMS[2].word(TermWord::kLink), kLinkOverlay);
}

// units enters with one level per row, so units.ar1(Time) would have 100 x 5 = 500 cells for 100
// rows. The set-up cuts units to 100 / 5 = 20 levels, and the new sizes must reach the records,
// the residual term and the variable table alike.
TEST_F(Structures, UnitsAr1TimeBecomesTwentyByFive) {
  const std::int32_t units = view.add({5, 100, 0, -9, 0, 1.0f, "units"});
  const std::int32_t ar = view.vfunc("ar1(Time)", 5);
  const std::int32_t t = view.inter(units, ar);
  addResidualTerm(t, 500);
  job.model.NDESIGNROWS = 100;
  SETUPSTRUCTURES(job, view);
  ASSERT_EQ(job.model.STRUC.size(), 2u);
  EXPECT_EQ(rec(1).word(StrucWord::kDimension), 20);
  EXPECT_EQ(rec(2).word(StrucWord::kDimension), 5);
  EXPECT_EQ(rec(1).word(StrucWord::kTermSize), 100);
  EXPECT_EQ(rec(2).word(StrucWord::kTermSize), 100);
  EXPECT_EQ(job.model.RESIDTERMS[0].word(TermWord::kSize), 100);
  EXPECT_EQ(view.levels(units), 20);
  EXPECT_EQ(view.levels(t), 100);
  EXPECT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(job.fit.params.NGAMMA, 1);  // the scale is not fixed: no scale parameter
}

// units has 90 levels, which is not the number of rows, and 90 x 4 = 360 is not 100 either.
// Although 100 / 4 = 25 is whole, units is not resized here as it is in the test above; the job
// stops.
TEST_F(Structures, ResidualThatDoesNotMatchTheRowsAborts) {
  const std::int32_t units = view.add({5, 90, 0, -9, 0, 1.0f, "units"});
  const std::int32_t ar = view.vfunc("ar1(Time)", 4);
  addResidualTerm(view.inter(units, ar), 360);
  job.model.NDESIGNROWS = 100;
  SETUPSTRUCTURES(job, view);
  EXPECT_EQ(severityOf("Residual structure does not match data structure."), korvane::jobcontrol::kAbort);
}

TEST_F(Structures, SpatialResidualWithAndWithoutFixedScale) {
  // Rows and columns give 3 x 4 = 12 cells for 12 data rows. Each ar1 has one correlation; with
  // the scale fixed a scale parameter is added as well, and it goes to the last record, which then
  // has 2.
  for (const bool fixed : {false, true}) {
    Job j;
    korvane::jobcontrol::OPENCHANNEL(j, korvane::kKsr, ksr + ".spatial", false);  // not fort.11 in the test folder
    j.model.NTRAITS = 1;
    j.model.NDESIGNROWS = 12;
    j.model.SCALEFIXED = fixed ? -1 : 0;
    FakeView v;
    const std::int32_t row = v.vfunc("ar1(Row)", 3);
    const std::int32_t col = v.vfunc("ar1(Col)", 4);
    TERMREC t;
    t.word(TermWord::kVariable) = v.inter(row, col);
    t.word(TermWord::kSize) = 12;
    j.model.RESIDTERMS.push_back(t);
    SETUPSTRUCTURES(j, v);
    ASSERT_EQ(j.model.STRUC.size(), 2u);
    EXPECT_EQ(j.model.STRUC[0].word(StrucWord::kNParameters), 1);
    EXPECT_EQ(j.model.STRUC[1].word(StrucWord::kNParameters), fixed ? 2 : 1);
    EXPECT_EQ(j.model.RESIDTERMS[0].word(TermWord::kLink), 1 + 20000);
    EXPECT_EQ(j.JOBSTATUS, 0);
  }
}

TEST_F(Structures, UnstructuredStartValues) {
  // us(Trait) in the residual for 3 traits, Var_Y available: d = 1 copies Var_Y; a zero
  // covariance with constraint P becomes 0.742 SIGMA2.
  job.model.NTRAITS = 3;
  job.model.NDESIGNROWS = 30;
  ASSERT_TRUE(korvane::jobcontrol::ALLOCATEWORKSPACE(job.work, 100));
  // The lower triangle is stored by rows: 4; 0.5, 3; 0, -0.25, 2. The fourth value is the zero
  // covariance between traits 1 and 3 that has to be replaced.
  const double varY[6] = {4.0, 0.5, 3.0, 0.0, -0.25, 2.0};
  job.model.VARYPTR = 1;
  // R() is indexed from 1 and VARYPTR = 1 points at the first value, so the block fills places 1
  // to 6.
  for (int k = 0; k < 6; ++k) job.work.R(1 + k) = varY[k];
  const std::int32_t trait = view.vfunc("us(Trait)", 3);
  addResidualTerm(trait, 30);
  // us(A) over 4 levels as a model term, no Var_Y block of that size.
  const std::int32_t usA = view.vfunc("us(A)", 4);
  addModelTerm(usA, 4, kLinkOwnScale);
  SETUPSTRUCTURES(job, view);
  // Model terms get their parameters before residual terms, whatever order the test adds them in:
  // us(A) has 1 to 10 and us(Trait) 11 to 16. Diagonals sit at k(k + 1)/2, that is 1, 3, 6 and 10.
  // They start at 2 x 0.1 x SIGMA2 = 0.4 and the covariances at half that, 0.2.
  for (int q = 1; q <= 10; ++q) {
    const bool diagonal = q == 1 || q == 3 || q == 6 || q == 10;
    EXPECT_EQ(gamma(q), (diagonal ? 2.0 : 1.0) * d01 * 2.0) << q;
  }
  // Only the zero is replaced, by 0.742 x 2 = 1.484. The negative covariance -0.25 is a usable
  // start and is copied unchanged.
  const double expected[6] = {4.0, 0.5, 3.0, double(0.742f) * 2.0, -0.25, 2.0};
  for (int q = 0; q < 6; ++q) EXPECT_EQ(gamma(11 + q), expected[q]) << q;
}

TEST_F(Structures, ArgumentStringsSetValuesAndConstraints) {
  struct Case {
    std::string text;
    std::vector<double> values;
    std::vector<std::int32_t> codes;
  };
  const double dflt = d01, scale = d01 * 2.0;
  // After !G come constraint letters, stored as codes: P is 1, Z is 2, U is 3 and F is 4. PF gives
  // one letter to each of the two parameters, 2U repeats U twice, and a single letter covers both.
  // Values may be separated by blanks or commas, and a string without values leaves the defaults
  // in place.
  const Case cases[] = {
      {"0.5 0.3 !GPF", {0.5, 0.3}, {1, 4}},
      {"!G2U", {dflt, scale}, {3, 3}},
      {"!GU", {dflt, scale}, {3, 3}},
      {"0.5,0.3 !I3 !GZ", {0.5, 0.3}, {2, 2}},
  };
  for (const Case& c : cases) {
    Job j;
    j.model.SIGMA2 = 2.0;
    FakeView v;
    v.strings = {c.text};
    // ar1v has two parameters, a correlation and a variance, so the defaults are 0.1 and 0.1 x
    // SIGMA2 = 0.2. The last argument, 1, selects the first string.
    const std::int32_t comp = v.vfunc("ar1v(Row)", 5, 1);
    j.model.STRUC.push_back(STRUCREC{});
    std::int32_t carried = 0;
    float init = 0.0f;
    DEFINESTRUCT(j, v, comp, carried, init, 0, d01, true);
    EXPECT_EQ(j.JOBSTATUS, 0) << c.text;
    for (int q = 0; q < 2; ++q) {
      EXPECT_EQ(j.fit.params.GAMMAS[q], c.values[q]) << c.text;
      EXPECT_EQ(j.fit.params.GAMMASTR[q], c.codes[q]) << c.text;
    }
  }
}

TEST_F(Structures, BadArgumentStringsAbort) {
  // Four ways to fail: three values for two parameters, an unknown qualifier, an unknown
  // constraint letter, and text where a number is expected.
  for (const std::string text : {"0.5 0.3 0.2", "!X", "!GQ", "0.5 abc"}) {
    Job j;
    j.PHASECODE = 9;
    FakeView v;
    v.strings = {text};
    const std::int32_t comp = v.vfunc("ar1v(Row)", 5, 1);
    j.model.STRUC.push_back(STRUCREC{});
    std::int32_t carried = 0;
    float init = 0.0f;
    DEFINESTRUCT(j, v, comp, carried, init, 0, d01, true);
    EXPECT_EQ(j.JOBSTATUS, 9) << text;
  }
  Job j;  // a string number beyond the stored strings
  FakeView v;
  const std::int32_t comp = v.vfunc("ar1(Row)", 5, 3);
  j.model.STRUC.push_back(STRUCREC{});
  std::int32_t carried = 0;
  float init = 0.0f;
  DEFINESTRUCT(j, v, comp, carried, init, 0, d01, true);
  EXPECT_EQ(j.messages.MSGTEXT[0], "Failed to parse arguments for ar1(Row)");
}

TEST_F(Structures, CorrelationKeepsItsStartAndSingleParameterTakesTheTermValue) {
  const std::int32_t co = view.vfunc("coru(A)", 4);
  const std::int32_t di = view.vfunc("idv(B)", 4);
  addModelTerm(co, 4, kLinkOwnScale, 0.6f);
  TERMREC& t = addModelTerm(di, 4, kLinkOwnScale, 0.6f);
  // Set through the reference straight away, before another term is added. The constraint belongs
  // to idv(B), so it turns up at parameter 3, index 2 of GAMMASTR.
  t.word(TermWord::kConstraint) = 4;  // !GF on the model line
  SETUPSTRUCTURES(job, view);
  EXPECT_EQ(gamma(1), d01);  // the correlation rule comes after the initial value
  EXPECT_EQ(gamma(2), d01 * 2.0);  // the scale added for coru
  EXPECT_EQ(gamma(3), double(0.6f));
  EXPECT_EQ(job.fit.params.GAMMASTR[2], 4);
  // The start value is also written back to the variable table, where vfunc had left 0.
  EXPECT_EQ(view.remembered(di), 0.6f);
}

TEST_F(Structures, RelationshipMatricesInsideAProduct) {
  // Entry 1 is the pedigree, so grmN is found in entry N + 1. grm1 meets an entry of order 10,
  // equal to its levels; grm3 would need entry 4 of a table with two.
  view.relmatOrders = {0, 10};  // entry 2 = relationship matrix 1
  const std::int32_t us = view.vfunc("us(Trait)", 2);
  const std::int32_t g = view.vfunc("grm1(Animal)", 10);
  const std::int32_t g3 = view.vfunc("grm3(Animal)", 10);
  addModelTerm(view.inter(us, g), 20, kLinkOwnScale);
  SETUPSTRUCTURES(job, view);
  ASSERT_EQ(job.model.STRUC.size(), 2u);
  EXPECT_EQ(words(1), (std::vector<std::int32_t>{2, 9, 3, 1, 0, 1}));
  // The relationship matrix is known and adds no parameters, so the product has just the 2 x 3 / 2
  // = 3 of us(Trait).
  EXPECT_EQ(words(2), (std::vector<std::int32_t>{10, -2, 0, 0, 0, 0}));
  EXPECT_EQ(job.fit.params.NGAMMA, 3);
  EXPECT_EQ(job.JOBSTATUS, 0);
  addModelTerm(view.inter(us, g3), 20, kLinkOwnScale);
  job.model.STRUC.clear();
  job.fit.params.NGAMMA = 0;
  // The first set-up replaced this link with a record code. Before a second run on the same job
  // the link has to ask for a structure again, and the records and the parameter count are emptied
  // so that numbering restarts.
  job.model.MODELTERMS[1].word(TermWord::kLink) = -1;
  SETUPSTRUCTURES(job, view);
  EXPECT_EQ(severityOf("Undefined GRM matrix grm3(Animal)"), korvane::jobcontrol::kAbort);
}

TEST_F(Structures, RelationshipModelComponents) {
  struct Case {
    const char* name;
    std::int32_t order, npar;
    const char* abort;
  };
  // The order packs the entry numbers of the components in decimal, the first in the units place:
  // mrm12 uses entries 2 and 3, which gives 2 + 3 x 10 = 32. There is one parameter per component.
  // mrm4 points at entry 5 of 4, and mrm3 at an entry of order 8 for 10 levels; both still get
  // their order before the job stops.
  const Case cases[] = {
      {"mrm12(Animal)", 32, 2, ""},  // entries 2 and 3
      {"mrmx(Animal)", 1, 1, ""},    // a letter from n on stands for 1
      {"mrm4(Animal)", 5, 1, "mrm component GRM4 is undefined."},
      {"mrm3(Animal)", 4, 1, "mrm component GRM3 is the wrong size."},
  };
  for (const Case& c : cases) {
    Job j;
    FakeView v;
    v.relmatOrders = {0, 10, 10, 8};
    const std::int32_t comp = v.vfunc(c.name, 10);
    j.model.STRUC.push_back(STRUCREC{});
    std::int32_t carried = 0;
    float init = 0.0f;
    DEFINESTRUCT(j, v, comp, carried, init, 0, d01, true);
    const STRUCREC& r = j.model.STRUC.back();
    EXPECT_EQ(r.word(StrucWord::kClass), 13) << c.name;
    EXPECT_EQ(r.word(StrucWord::kOrder), c.order) << c.name;
    EXPECT_EQ(r.word(StrucWord::kNParameters), c.npar) << c.name;
    EXPECT_EQ(carried, c.order) << c.name;
    // The message text is read only when there is a message, so the cases without an error compare
    // two empty strings.
    EXPECT_EQ(j.messages.MSGCOUNT > 0 ? j.messages.MSGTEXT[0] : std::string(), c.abort) << c.name;
  }
}

TEST_F(Structures, FacvValuesFromTheSiblingOrderAreRotated) {
  view.fileKind = 0;
  view.strings = {"1 2 3 4 5 6 7 8"};  // loadings 1..4 then specific variances 5..8
  const std::int32_t f = view.vfunc("facv1(Site)", 4, 1);
  addModelTerm(f, 4, kLinkOwnScale);
  SETUPSTRUCTURES(job, view);
  // The specific variances move to the front: parameters 1 to 4 become 5 to 8, and parameters 5 to
  // 8 become 1 to 4. The user is told by a warning.
  for (int q = 1; q <= 8; ++q) EXPECT_EQ(gamma(q), q <= 4 ? q + 4 : q - 4) << q;
  EXPECT_EQ(severityOf("facv() parameters switched"), korvane::jobcontrol::kWarning);
}

TEST_F(Structures, ResidualSectionsAreSortedByLevel) {
  const std::int32_t s2 = view.add({7, 1, 0, 0, 0, 2.0f, "sat(Site,2)"});
  const std::int32_t s1 = view.add({7, 1, 0, 0, 0, 1.0f, "sat(Site,1)"});
  const std::int32_t u2 = view.add({5, 7, 0, -9, 0, 1.0f, "units"});
  // The section for level 2 is added first on purpose. The level is held in the variable's
  // remembered value (2 and 1), and the sizes 7 + 5 make up the 12 rows.
  addResidualTerm(view.inter(s2, u2), 7);
  addResidualTerm(view.inter(s1, u2), 5);
  job.model.NDESIGNROWS = 12;
  SETUPSTRUCTURES(job, view);
  EXPECT_EQ(view.name(job.model.RESIDTERMS[0].word(TermWord::kVariable)), "sat(Site,1).units");
  EXPECT_EQ(job.model.RESIDTERMS[0].word(TermWord::kSize), 5);
  // Records are numbered in the sorted order, so level 1 has record 1 although it was added
  // second.
  EXPECT_EQ(job.model.RESIDTERMS[0].word(TermWord::kLink), 1 + 10000);
  EXPECT_EQ(job.model.RESIDTERMS[1].word(TermWord::kLink), 2 + 10000);
}

// The equations would pair records with the wrong residual rows, or reach rows that do not
// exist: the set-up stops the job.
TEST_F(Structures, SectionSizesThatDoNotAddUpStopTheJob) {
  const std::int32_t units = view.add({5, 7, 0, -9, 0, 1.0f, "units"});
  // A single section of 7 residual rows is set against 8 data rows.
  addResidualTerm(units, 7);
  job.model.NDESIGNROWS = 8;
  SETUPSTRUCTURES(job, view);
  EXPECT_EQ(severityOf("RTERMS do not match data rows!"), korvane::jobcontrol::kAbort);
}

TEST(ResponseCovariance, PairwiseCompleteHalfCovariances) {
  const double mv = korvane::MISSINGVALUE8;
  // Three units of two traits: (1, 2), (3, mv), (5, 10); trait 2 pairs only in units 1, 3.
  const std::vector<double> y{1, 2, 3, mv, 5, 10};
  // One entry per value of y, in order and numbered from 1, with the two traits of a unit next to
  // each other.
  const std::vector<std::int64_t> start{1, 2, 3, 4, 5, 6};
  Job job;
  // Packed lower triangle for two traits: variance 1, half the covariance, variance 2.
  double V[3];
  RESPCOVAR(job, V, start.data(), y.data(), 6, 2, mv);
  EXPECT_DOUBLE_EQ(V[0], 4.0);              // var(1, 3, 5)
  EXPECT_DOUBLE_EQ(V[1], 0.5 * 16.0);       // half of cov((1,2),(5,10)) = (52 - 6*12/2)/1
  EXPECT_DOUBLE_EQ(V[2], 32.0);             // var(2, 10)
  // Traits never observed together, and a trait seen once.
  const std::vector<double> z{1, mv, 3, mv, mv, 7};
  RESPCOVAR(job, V, start.data(), z.data(), 6, 2, mv);
  EXPECT_DOUBLE_EQ(V[0], 2.0);  // var(1, 3)
  EXPECT_DOUBLE_EQ(V[1], 0.0);
  // One value has no spread to estimate, as n - 1 would be 0, so the variance falls back to 1. A
  // pair of traits without a common unit gets 0 instead.
  EXPECT_DOUBLE_EQ(V[2], 1.0);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The set-up over the job's own variable table.

#include "model/deps.h"

namespace {

TEST(StructuresJob, FactorTimesAr1AndUnitsTimesAr1FromTheVariableTable) {
  Job job;
  // The results channel goes to a scratch file, not fort.11 in the test folder.
  korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsr,
                                   (korvane_test::processTempDir() / "korvane_struc_job.ksr").string(), false);
  job.model.NTRAITS = 1;
  job.model.NDESIGNROWS = 100;
  const std::int32_t mu = APPENDVAR(job, 5, 1, 0, -8, 1.0f, "mu");
  const std::int32_t A = APPENDVAR(job, 2, 3, 1, 0, 0.0f, "A");
  const std::int32_t ar = APPENDVAR(job, 8, 4, 2, 2, 0.0f, "ar1(B)");
  // A product names its components by variable number, so they have to be appended first and their
  // returned numbers passed on.
  const std::int32_t AB = APPENDVAR(job, 6, 12, A, ar, 1.0f, "A.ar1(B)");
  const std::int32_t units = APPENDVAR(job, 5, 100, 0, -9, 1.0f, "units");
  const std::int32_t art = APPENDVAR(job, 8, 5, 3, 3, 0.0f, "ar1(Time)");
  const std::int32_t ut = APPENDVAR(job, 6, 500, units, art, 1.0f, "units.ar1(Time)");
  TERMREC t;
  t.word(TermWord::kVariable) = mu;
  t.word(TermWord::kSize) = 1;
  job.model.MODELTERMS.push_back(t);
  // t is reused, and the link is set only for this second term; the mean was pushed with the
  // default link.
  t.word(TermWord::kVariable) = AB;
  t.word(TermWord::kSize) = 12;
  t.word(TermWord::kLink) = kLinkOwnScale;
  job.model.MODELTERMS.push_back(t);
  job.model.NFIXED = 1;
  TERMREC r;
  r.word(TermWord::kVariable) = ut;
  r.word(TermWord::kSize) = 500;
  job.model.RESIDTERMS.push_back(r);
  // This overload takes no view and works on the variable table inside the job, so the changed
  // levels are read back with VLEVELS.
  SETUPSTRUCTURES(job);
  ASSERT_EQ(job.JOBSTATUS, 0);
  ASSERT_EQ(job.model.STRUC.size(), 4u);
  EXPECT_EQ(job.model.MODELTERMS[1].word(TermWord::kLink), 1 + 20000);
  EXPECT_EQ(job.model.STRUC[1].word(StrucWord::kNParameters), 2);  // ar1 correlation and the added scale
  // The residual records follow the two of A.ar1(B), so the first is number 3, and two records add
  // 20000.
  EXPECT_EQ(job.model.RESIDTERMS[0].word(TermWord::kLink), 3 + 20000);
  EXPECT_EQ(job.model.STRUC[2].word(StrucWord::kDimension), 20);
  EXPECT_EQ(job.model.STRUC[3].word(StrucWord::kDimension), 5);
  EXPECT_EQ(VLEVELS(job, units), 20);
  EXPECT_EQ(VLEVELS(job, ut), 100);
  // Two parameters come from A.ar1(B), the correlation and the added scale, and one from
  // ar1(Time), whose scale is not fixed and so adds none.
  EXPECT_EQ(job.fit.params.NGAMMA, 3);
}

}  // namespace
