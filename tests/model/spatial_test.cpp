// Spatial record layout: design rows in field order with empty cells filled in.
#include <gtest/gtest.h>

#include "datainput/spatial.h"
#include "fixture.h"
#include "driver/statements.h"

using namespace korvane;
using namespace korvane::testing;
using korvane::model::TermWord;

namespace {

// Fields y, a group field of two columns (so later entries and data columns differ), row, col,
// site. Plots are given column by column, so the layout has to sort them.
std::unique_ptr<Job> fieldTrial(int rows, int cols, std::vector<std::pair<int, int>> missing, int site = 1,
                                std::vector<std::vector<float>> more = {}) {
  std::vector<std::vector<float>> data;
  float y = 1;
  for (int c = 1; c <= cols; ++c)
    for (int r = 1; r <= rows; ++r) {
      if (std::find(missing.begin(), missing.end(), std::pair{r, c}) != missing.end()) continue;
      data.push_back({y++, 0, 0, float(r), float(c), float(site)});
    }
  data.insert(data.end(), more.begin(), more.end());
  return makeJob({{"y", 0, 1}, {"g", 1, 2}, {"row", 0, 3}, {"col", 0, 4}, {"site", 2, 2}}, data);
}

std::vector<std::int32_t> recordOrder(Job& job) {
  const std::int64_t pos = job.model.spatial.SPATIALORDER[0];
  return std::vector<std::int32_t>(job.work.IPTR(pos), job.work.IPTR(pos) + job.data.NDATAROWS);
}

bool queued(Job& job, std::string_view text) {
  for (int k = 0; k < job.messages.MSGCOUNT; ++k)
    if (job.messages.MSGTEXT[k].find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(Spatial, SingleGridWithOnePlotMissing) {
  // 3 x 4, plot (2, 3) missing; records numbered column by column.
  auto job = fieldTrial(3, 4, {{2, 3}});
  parseModel(*job, "y ~ mu !r mv", "residual ar1(row).ar1(col)");
  ASSERT_EQ(job->JOBSTATUS, 0);
  // The layout words name VARTABLE entries; the data columns follow the group field.
  EXPECT_EQ(job->model.ROWVAR, 3);
  EXPECT_EQ(job->model.COLVAR, 4);
  datainput::GRIDRECORDS(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  EXPECT_EQ(job->data.NDATAROWS, 12);
  EXPECT_EQ(job->model.spatial.NCELLSADDED, 1);
  // Records run column by column: 1-3 in column 1, 4-6 in column 2, 7-8 in column 3 (row 2
  // missing), 9-11 in column 4. Field order is row by row.
  EXPECT_EQ(recordOrder(*job), (std::vector<std::int32_t>{1, 4, 7, 9, 2, 5, -20003, 10, 3, 6, 8, 11}));
  const std::int64_t table = job->model.spatial.SPATIALORDER[1];
  EXPECT_EQ(job->work.I(table), 3);
  EXPECT_EQ(job->work.I(table + 1), 4);
  EXPECT_NE(resultsText(*job).find("           1 rows added to design matrix"), std::string::npos);

  // The design has a row for the empty cell: response 0 and its missing-value equation.
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  const auto rows = designRows(*job);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(designRecord(*job, 7), -20003);
  // mu equation 2, mv equation 3.
  EXPECT_EQ(rows[6], (DesignRow{{1, 0.0}, {2, 1}, {3, -1}}));
  EXPECT_EQ(rows[7], (DesignRow{{1, 10}, {2, 1}}));
}

TEST(Spatial, IncompleteGridWithoutMvFails) {
  auto job = fieldTrial(3, 4, {{2, 3}});
  job->PHASECODE = 30000;
  parseModel(*job, "y ~ mu", "residual ar1(row).ar1(col)");
  datainput::GRIDRECORDS(*job);
  EXPECT_GT(job->JOBSTATUS, 0);
  EXPECT_TRUE(queued(*job, "Failed to sort data records satisfactorily"));
  EXPECT_TRUE(queued(*job, "Include \"mv\" in the model"));
}

TEST(Spatial, GapColumnInEveryRow) {
  // Plots in columns 1, 2 and 4 of each of 3 rows.
  auto job = fieldTrial(3, 4, {{1, 3}, {2, 3}, {3, 3}});
  parseModel(*job, "y ~ mu !r mv", "residual ar1(row).ar1(col)");
  datainput::GRIDRECORDS(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  EXPECT_EQ(job->data.NDATAROWS, 12);
  EXPECT_EQ(job->model.spatial.NCELLSADDED, 3);
  const auto order = recordOrder(*job);
  EXPECT_EQ(order[2], -10003);
  EXPECT_EQ(order[6], -20003);
  EXPECT_EQ(order[10], -30003);
}

TEST(Spatial, TwoSectionsFilledInTheirOwnBlocks) {
  // Trial 1: 2 x 3 with plot (1, 2) missing; trial 2: 3 x 3 complete.
  std::vector<std::vector<float>> trial2;
  for (int c = 1; c <= 3; ++c)
    for (int r = 1; r <= 3; ++r) trial2.push_back({float(100 + r * 10 + c), 0, 0, float(r), float(c), 2});
  auto job = fieldTrial(2, 3, {{1, 2}}, 1, trial2);
  parseModel(*job, "y ~ mu !r mv", "residual at(site).ar1(row).ar1(col)");
  ASSERT_EQ(job->JOBSTATUS, 0);
  ASSERT_EQ(job->model.RESIDTERMS.size(), 2u);
  EXPECT_EQ(job->model.SECTIONVAR, 5);
  datainput::GRIDRECORDS(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  EXPECT_EQ(job->data.NDATAROWS, 15);
  const auto order = recordOrder(*job);
  EXPECT_EQ(std::vector<std::int32_t>(order.begin(), order.begin() + 6), (std::vector<std::int32_t>{1, -10002, 4, 2, 3, 5}));
  const std::int64_t table = job->model.spatial.SPATIALORDER[1];
  EXPECT_EQ(std::vector<std::int32_t>(job->work.IPTR(table), job->work.IPTR(table) + 4), (std::vector<std::int32_t>{2, 3, 3, 3}));
  const std::string ksr = resultsText(*job);
  EXPECT_NE(ksr.find(" Section   1 [      1] 2 x 3"), std::string::npos);
  EXPECT_NE(ksr.find(" Section   2 [      2] 3 x 3"), std::string::npos);
}

TEST(Spatial, DuplicateCellIsReportedNotShifted) {
  auto job = fieldTrial(3, 4, {}, 1, {{99, 0, 0, 2, 3, 1}});
  job->PHASECODE = 30000;
  parseModel(*job, "y ~ mu !r mv", "residual ar1(row).ar1(col)");
  datainput::GRIDRECORDS(*job);
  EXPECT_EQ(job->JOBSTATUS, 30000);
  EXPECT_TRUE(queued(*job, "Records 8 and 13 share the plot at row 2 column 3"));
}

TEST(Spatial, SectionsOnlyTakeTheirRecordCounts) {
  // Residual sections by site without a grid: each section's size is its record count.
  auto job = makeJob({{"y", 0, 1}, {"site", 2, 2}, {"x", 0, 1}},
                     {{1, 2, 0}, {2, 1, 0}, {3, 2, 0}, {4, 2, 0}, {5, 1, 0}});
  parseModel(*job, "y ~ mu", "residual at(site).units");
  ASSERT_EQ(job->JOBSTATUS, 0);
  ASSERT_EQ(job->model.RESIDTERMS.size(), 2u);
  datainput::GRIDRECORDS(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  EXPECT_EQ(recordOrder(*job), (std::vector<std::int32_t>{2, 5, 1, 3, 4}));
  EXPECT_EQ(job->model.RESIDTERMS[0].word(TermWord::kSize), 2);
  EXPECT_EQ(job->model.RESIDTERMS[1].word(TermWord::kSize), 3);
  const std::int64_t table = job->model.spatial.SPATIALORDER[1];
  EXPECT_EQ(std::vector<std::int32_t>(job->work.IPTR(table), job->work.IPTR(table) + 4), (std::vector<std::int32_t>{1, 2, 1, 3}));
  // The design follows the section order.
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  EXPECT_EQ(designRecord(*job, 1), 2);
  EXPECT_EQ(designRecord(*job, 3), 1);
}
