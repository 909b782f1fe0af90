// The relationship-matrix table: entry 1 kept for the pedigree, growth of a full table with
// the entries kept, names, and the row reader of the three storage kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pedjob.h"

namespace korvane::relmat::testing {
namespace {

using RelmatTable = PedJob;

TEST_F(RelmatTable, EntriesAfterThePedigreeSlotAndGrowth) {
  // Without a pedigree the first relationship file is entry 2; entry 1 stays zero.
  EXPECT_EQ(RELMATNEWENTRY(job), 2);
  EXPECT_EQ(job.relmat.entry(1), RELMATENTRY{});
  for (std::int32_t e = 3; e <= 10; ++e) {
    ASSERT_EQ(RELMATNEWENTRY(job), e);
    field(job.relmat.entry(e), kOrder) = e;
  }
  EXPECT_EQ(job.relmat.MAXRELMAT, 10);
  // The eleventh entry grows the table to 30, then 70, keeping what is there.
  EXPECT_EQ(RELMATNEWENTRY(job), 11);
  EXPECT_EQ(job.relmat.MAXRELMAT, 30);
  for (std::int32_t e = 3; e <= 10; ++e) EXPECT_EQ(field(job.relmat.entry(e), kOrder), e);
  while (job.relmat.NRELMAT < 30) RELMATNEWENTRY(job);
  EXPECT_EQ(RELMATNEWENTRY(job), 31);
  EXPECT_EQ(job.relmat.MAXRELMAT, 70);
  // Names keep their last 24 characters, folder part included.
  EXPECT_EQ(RELMATNAMEOF("/a/long/folder/name/with/matrix.giv"), "der/name/with/matrix.giv");
  EXPECT_EQ(RELMATNAMEOF("short.giv"), "short.giv");
}

TEST_F(RelmatTable, RowsOfDiagonalAndPackedInverses) {
  // Entry 2: a packed 3 x 3 inverse; entry 3: a diagonal one.
  const double packed[] = {2, -1, 3, 0, -0.5, 4};
  const double diagonal[] = {1.5, 0, 2.5};
  const std::int64_t p = jobcontrol::TAKERWORK(job, 6), q = jobcontrol::TAKERWORK(job, 3);
  std::copy(packed, packed + 6, job.work.RPTR(p));
  std::copy(diagonal, diagonal + 3, job.work.RPTR(q));
  const std::int32_t a = RELMATNEWENTRY(job), b = RELMATNEWENTRY(job);
  field(job.relmat.entry(a), kOrder) = 3;
  field(job.relmat.entry(a), kInvKind) = kDensePacked;
  field(job.relmat.entry(a), kInvValues) = p;
  field(job.relmat.entry(b), kOrder) = 3;
  field(job.relmat.entry(b), kInvKind) = kDiagonal;
  field(job.relmat.entry(b), kInvValues) = q;
  const INVERSEROWS A(job, a), D(job, b);
  std::vector<std::string> row3;
  A.row(3, [&](std::int64_t j, double v) { row3.push_back(std::to_string(j) + ":" + std::to_string(v)); });
  EXPECT_EQ(row3, (std::vector<std::string>{"1:0.000000", "2:-0.500000", "3:4.000000"}));
  EXPECT_EQ(A.value(1, 2), -1.0);
  EXPECT_EQ(A.value(2, 3), -0.5);
  EXPECT_EQ(D.value(3, 3), 2.5);
  EXPECT_EQ(D.value(3, 1), 0.0);
  int count = 0;
  D.row(2, [&](std::int64_t j, double v) {
    EXPECT_EQ(j, 2);
    EXPECT_EQ(v, 0.0);
    ++count;
  });
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace korvane::relmat::testing
