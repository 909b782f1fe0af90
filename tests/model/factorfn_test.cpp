// Factor-function classes: single covariates, pairs, missing values, exact comparison.
#include <gtest/gtest.h>

#include <vector>

#include "jobcontrol/constants.h"
#include "datainput/records.h"
#include "model/factorfn.h"

using korvane::datainput::VarWord;

namespace {

using namespace korvane::model;
const double mv = korvane::MISSINGVALUE8;

TEST(FactorFunction, ClassesOfOneCovariate) {
  // Classes are numbered from 1 in ascending order of value, so 3.5, 1, 2, 1 become 3, 1, 2, 1.
  // The missing fifth value gets code 0 and adds no class.
  const FactorClasses fc = FACTORCLASSES({3.5, 1, 2, 1, mv}, nullptr);
  EXPECT_EQ(fc.count, 3);
  EXPECT_EQ(fc.values, (std::vector<double>{1, 2, 3.5}));
  EXPECT_EQ(fc.recordClass, (std::vector<std::int32_t>{3, 1, 2, 1, 0}));
}

TEST(FactorFunction, ClassesOfPairsOrderedBySecondThenFirst) {
  const std::vector<double> w{10, 5, 10, 10, mv, 5};
  // The pairs are kept flat as first, second: (2, 5), (1, 10), (2, 10), with the second value as
  // the major sort key. Record 5 lacks its second value and record 6 its first; either gap gives
  // code 0.
  const FactorClasses fc = FACTORCLASSES({1, 2, 1, 2, 1, mv}, &w);
  EXPECT_EQ(fc.count, 3);
  EXPECT_EQ(fc.values, (std::vector<double>{2, 5, 1, 10, 2, 10}));
  EXPECT_EQ(fc.recordClass, (std::vector<std::int32_t>{2, 1, 2, 3, 0, 0}));
}

TEST(FactorFunction, NoToleranceAndNegativeValues) {
  // 2.0 and 2.0001 must stay two classes, which a comparison with a tolerance could merge.
  const FactorClasses fc = FACTORCLASSES({2.0, 2.0001, -1.5, 2.0}, nullptr);
  EXPECT_EQ(fc.values, (std::vector<double>{-1.5, 2.0, 2.0001}));
  EXPECT_EQ(fc.recordClass, (std::vector<std::int32_t>{2, 3, 1, 2}));
}

TEST(FactorFunction, SecondArgumentName) {
  struct Case {
    const char* name;
    bool has;
    const char* second;
  };
  // In the last case a comma argument is present, so the flag is true, but a number is no variable
  // name and the returned name is empty.
  const Case cases[] = {{"fac(x)", false, ""},
                        {"fac(x,Year)", true, "Year"},
                        {"fac(x, Year)", true, "Year"},
                        {"fac(x,3)", true, ""}};
  for (const Case& c : cases) {
    // Reset for each case, so a true left by the case before cannot pass for an answer.
    bool has = false;
    EXPECT_EQ(FACSECONDNAME(c.name, has), c.second) << c.name;
    EXPECT_EQ(has, c.has) << c.name;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Factor-function terms formed from the data of a job.

#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"

namespace {

using korvane::Job;

TEST(FactorFunctionJob, PairsAndUnknownSecondVariable) {
  Job job;
  ASSERT_TRUE(korvane::jobcontrol::ALLOCATEWORKSPACE(job.work, 1000));
  job.PHASECODE = 30000;
  const std::int32_t x = APPENDVAR(job, 0, 1, 1, 0, 0.0f, "x");
  APPENDVAR(job, 0, 1, 2, 0, 0.0f, "y");
  // Records (x, y): (1, 10), (2, 5), (1, 10), (2, 10), stored record by record.
  job.data.NFIELDS = job.data.DATAROWS = 2;
  job.data.NRECORDS = 4;
  job.data.DATAARRAY = {1, 10, 2, 5, 1, 10, 2, 10};
  // The entry starts with 99 levels, so the 3 expected below has to come from FORMFACFN. Only x is
  // passed by index; y has to be found from the name.
  const std::int32_t e = APPENDVAR(job, 7, 99, 1, x, 0.0f, "fac(x,y)");
  FORMFACFN(job, e);
  ASSERT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(VLEVELS(job, e), 3);
  EXPECT_EQ(VWORD(job, e, VarWord::kDate), 2);
  // P is the workspace position of the class table: the count at P, the pairs from P + 1, and at P
  // - 1 the position of the integer map from record to class.
  const std::int64_t P = VWORD(job, e, VarWord::kMissing);
  EXPECT_EQ(job.work.R(P), 3.0);
  EXPECT_EQ(std::vector<double>(job.work.RPTR(P + 1), job.work.RPTR(P + 7)),
            (std::vector<double>{2, 5, 1, 10, 2, 10}));
  const auto map = static_cast<std::int64_t>(job.work.R(P - 1));
  EXPECT_EQ(std::vector<std::int32_t>(job.work.IPTR(map), job.work.IPTR(map) + 4),
            (std::vector<std::int32_t>{2, 1, 2, 3}));
  EXPECT_EQ(job.work.RWUSED, P + 2 * 3 + 2);

  // The second argument is not a known variable, so the job fails with the status set in
  // PHASECODE.
  const std::int32_t bad = APPENDVAR(job, 7, 99, 1, x, 0.0f, "fac(x,3)");
  FORMFACFN(job, bad);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Unable to recognise variable 3");
  EXPECT_EQ(job.messages.MSGTEXT[1], "Failed to parse fac(x,3)");
  EXPECT_EQ(job.JOBSTATUS, 30000);
}

}  // namespace
