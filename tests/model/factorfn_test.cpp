// Factor-function classes: single covariates, pairs, missing values, exact comparison.
#include <gtest/gtest.h>

#include <vector>

#include "jobcontrol/constants.h"
#include "model/factorfn.h"

namespace {

using namespace korvane::model;
const double mv = korvane::MISSINGVALUE8;

TEST(FactorFunction, ClassesOfOneCovariate) {
  const FactorClasses fc = FACTORCLASSES({3.5, 1, 2, 1, mv}, nullptr);
  EXPECT_EQ(fc.count, 3);
  EXPECT_EQ(fc.values, (std::vector<double>{1, 2, 3.5}));
  EXPECT_EQ(fc.recordClass, (std::vector<std::int32_t>{3, 1, 2, 1, 0}));
}

TEST(FactorFunction, ClassesOfPairsOrderedBySecondThenFirst) {
  const std::vector<double> w{10, 5, 10, 10, mv, 5};
  const FactorClasses fc = FACTORCLASSES({1, 2, 1, 2, 1, mv}, &w);
  EXPECT_EQ(fc.count, 3);
  EXPECT_EQ(fc.values, (std::vector<double>{2, 5, 1, 10, 2, 10}));
  EXPECT_EQ(fc.recordClass, (std::vector<std::int32_t>{2, 1, 2, 3, 0, 0}));
}

TEST(FactorFunction, NoToleranceAndNegativeValues) {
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
  const Case cases[] = {{"fac(x)", false, ""},
                        {"fac(x,Year)", true, "Year"},
                        {"fac(x, Year)", true, "Year"},
                        {"fac(x,3)", true, ""}};
  for (const Case& c : cases) {
    bool has = false;
    EXPECT_EQ(FACSECONDNAME(c.name, has), c.second) << c.name;
    EXPECT_EQ(has, c.has) << c.name;
  }
}

}  // namespace
