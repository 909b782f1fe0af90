/*
 * Checks the operations that change a data record or decide whether it is kept. Tests queue
 * operations in the job with add, pass records one at a time through APPLYTRANSFORMS and compare
 * the values or drop code that come back. Operations run in list order on the same record, so a
 * later one sees what an earlier one stored.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "datainput/transforms.h"
#include "datainput/vartable.h"
#include "jobcontrol/constants.h"
#include "testjob.h"

using namespace korvane;
using namespace korvane::datainput;
using korvane::testing::DataJob;

class TransformTest : public DataJob {
 protected:
  // At most four characters of the code are copied, so "=  v" fills OP exactly, with the v in
  // fourth place. NTRANSFORMS must follow the list size after each push.
  void add(const char* op, std::int32_t target, float value, std::int64_t word = 0) {
    TRANSFORM t;
    std::memcpy(t.OP.data(), op, std::min<std::size_t>(4, std::strlen(op)));
    t.TARGET = target;
    t.VALUE = value;
    t.WORD = word;
    job.data.TRANSFORMLIST.push_back(t);
    job.data.NTRANSFORMS = static_cast<std::int32_t>(job.data.TRANSFORMLIST.size());
  }
  // A value list in RWORK: count, then the values.
  std::int64_t list(std::initializer_list<double> values) {
    // One element more than the values, for the count: {5, 7, 9} is stored as 3, 5, 7, 9 and the
    // position of the 3 is returned.
    const std::int64_t pos = jobcontrol::TAKERWORK(job, static_cast<std::int64_t>(values.size()) + 1);
    job.work.R(pos) = static_cast<double>(values.size());
    std::int64_t k = pos;
    for (double v : values) job.work.R(++k) = v;
    return pos;
  }
  std::vector<float> apply(std::vector<float> rec, std::int32_t record, std::int32_t* dropped = nullptr) {
    std::int32_t drop = 0;
    APPLYTRANSFORMS(job, rec.data(), static_cast<std::int32_t>(rec.size()), record, drop);
    if (dropped) *dropped = drop;
    return rec;
  }
};

TEST_F(TransformTest, ArithmeticPowersAndLogarithms) {
  // Power 0 is the natural logarithm, so exp(2) gives 2, while 0 stays 0. A negative base is left
  // as it is: -3 with power 2 stays -3. MOD keeps the sign of its input, and SIN and COS take the
  // value as the period: 1 of 4 is a quarter turn, sine 1.
  struct { const char* op; float value; float in; float out; } cases[] = {
      {"+", 2, 3, 5}, {"-", 2, 3, 1}, {"*", 2, 3, 6}, {"/", 2, 3, 1.5f},
      {"^", 0, std::exp(2.0f), 2}, {"^", -1, 4, 0.25f}, {"^", -2, 2, 0.25f}, {"^", 2, 3, 9},
      {"^", 2, -3, -3}, {"^", 0, 0, 0}, {"+", 2, MISSINGVALUE, MISSINGVALUE},
      {"ABS", 0, -3, 3}, {"MIN", 2, 3, 2}, {"MAX", 5, 3, 5}, {"MOD", 3, -7, -1},
      {"<", 2, 1, 1}, {">", 2, 1, 0}, {"<=", 2, 2, 1}, {">=", 2, 1, 0}, {"<>", 2, 2, 0}, {"==", 2, 2, 1},
      {"NA", 7, MISSINGVALUE, 7}, {"NA", 7, 1, 1}, {"M", 0, 0, MISSINGVALUE}, {"M<", 0, -1, MISSINGVALUE},
      {"M>=", 5, 4, 4}, {"SIN", 4, 1, 1}, {"COS", 4, 2, -1}, {"=", 9, 1, 9},
  };
  for (const auto& c : cases) {
    job.data.TRANSFORMLIST.clear();
    add(c.op, 1, c.value);
    const float got = apply({c.in}, 1)[0];
    if (c.out == MISSINGVALUE) EXPECT_EQ(got, MISSINGVALUE) << c.op << ' ' << c.in;
    else EXPECT_NEAR(got, c.out, 1e-5) << c.op << ' ' << c.in;
  }
}

TEST_F(TransformTest, AssignmentThenLogarithmAndCountOfFieldsRead) {
  // yield in column 1, logy (column 2) = yield then ln.
  job.data.NFIELDS = 2;
  // Copies column 1 into column 2; this is the one assignment COUNTASSIGNS reports, and LN then
  // works on the copy.
  add("=  v", 2, 1);
  add("LN", 2, 0);
  const auto rec = apply({std::exp(1.5f), MISSINGVALUE}, 1);
  EXPECT_NEAR(rec[1], 1.5f, 1e-6);
  EXPECT_EQ(COUNTASSIGNS(job), 1);
  EXPECT_EQ(apply({MISSINGVALUE, MISSINGVALUE}, 2)[1], MISSINGVALUE);
}

TEST_F(TransformTest, ColumnsBeyondTheRecordArePassedOver) {
  add("+", 9, 1);
  // Column 7 is outside the two-value record, so column 1 becomes missing and LN leaves it so.
  add("=  v", 1, 7);
  add("LN", 1, 5);
  EXPECT_EQ(apply({2, 3}, 1), (std::vector<float>{MISSINGVALUE, 3}));
}

TEST_F(TransformTest, DropRules) {
  // Drops a record whose column equals 0 or is missing, signalled by -1.
  add("D", 1, 0);
  std::int32_t drop = 0;
  apply({0}, 1, &drop);
  EXPECT_EQ(drop, -1);
  apply({MISSINGVALUE}, 1, &drop);
  EXPECT_EQ(drop, -1);
  apply({2}, 1, &drop);
  EXPECT_EQ(drop, 0);
  job.data.TRANSFORMLIST.clear();
  add("D>", 1, 5);
  apply({6}, 1, &drop);
  EXPECT_EQ(drop, -1);
  apply({5}, 1, &drop);
  EXPECT_EQ(drop, 0);
}

TEST_F(TransformTest, SetSubSeqAndRecordNumber) {
  // SET uses the value as a 1-based index into the list, giving 0 outside 1 to 3; SUB does the
  // reverse, so 7 gives 2 and the unlisted 6 gives 0.
  add("SET", 1, 0, list({5, 7, 9}));
  add("SUB", 2, 0, list({5, 7, 9}));
  // The number rises whenever the value differs from the previous record's, so the second run of 3
  // gets 3, not 1. This state lasts between apply calls.
  add("SEQ", 3, 0, 0);
  add("=  v", 4, 0);  // V0: the record number
  const float reads[] = {3, 3, 4, 4, 3};
  const float setIn[] = {1, 2, 3, 4, 0};
  const float setOut[] = {5, 7, 9, 0, 0};
  const float subIn[] = {7, 6, 5, 9, 7.0000001f};
  const float subOut[] = {2, 0, 1, 3, 2};
  const float seq[] = {1, 1, 2, 2, 3};
  for (int r = 0; r < 5; ++r) {
    const auto rec = apply({setIn[r], subIn[r], reads[r], 0}, r + 1);
    EXPECT_EQ(rec[0], setOut[r]);
    EXPECT_EQ(rec[1], subOut[r]);
    EXPECT_EQ(rec[2], seq[r]);
    EXPECT_EQ(rec[3], float(r + 1));
  }
}

TEST_F(TransformTest, DoBlockRunsOverTheColumnsOfAGroup) {
  VARREC g;
  g.word(VarWord::kKind) = kGroup;
  g.word(VarWord::kLevels) = 4;
  // Four columns from column 2, so the block covers 2 to 5 and the last column keeps its 100.
  g.word(VarWord::kColumn) = 2;
  APPENDVARIABLE(job, g);
  add("DO", 2, 1);
  // The amount added grows by one per pass: 10, 11, 12, 13.
  add("+", 2, 10);
  add("END", 2, 0);
  add("*", 1, 2);
  const auto rec = apply({1, 0, 0, 0, 0, 100}, 1);
  EXPECT_EQ(rec, (std::vector<float>{2, 10, 11, 12, 13, 100}));
}

TEST_F(TransformTest, SeededGeneratorsRepeatAndHaveTheRightMoments) {
  SEEDRANDOM(job, 195738, 909 * 195738 - 195738 / 33);
  const float first = UNIFORMRANDOM(job);
  SEEDRANDOM(job, 195738, 909 * 195738 - 195738 / 33);
  EXPECT_EQ(UNIFORMRANDOM(job), first);
  double sum = 0, sum2 = 0;
  const int n = 200000;
  for (int k = 0; k < n; ++k) {
    const double z = RANDNORM(job, 1);
    sum += z;
    sum2 += z * z;
  }
  // With 200000 draws the mean's standard error is about 0.0022, well inside the tolerance.
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum2 / n, 1.0, 0.02);
}
