// Files of the pedigree inverse: the identifier list, the text triplets, the binary triplets
// and the binary rows, read back here by their layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pedjob.h"

namespace korvane::relmat::testing {
namespace {

// The framed records of a sequential binary file, each as its bytes.
std::vector<std::string> records(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::int32_t n = 0, tail = 0;
  // A record is a 4-byte length, that many bytes, then the same length again. The loop ends when
  // no further leading length can be read, and the trailing copy is compared so that wrong framing
  // shows up here and not as odd values later.
  while (in.read(reinterpret_cast<char*>(&n), 4)) {
    std::string bytes(static_cast<std::size_t>(n), '\0');
    in.read(bytes.data(), n);
    in.read(reinterpret_cast<char*>(&tail), 4);
    EXPECT_EQ(tail, n);
    out.push_back(bytes);
  }
  return out;
}

// Takes the 4-byte word k, counted from 0, so T must be a 4-byte type and the record must hold at
// least 4 * k + 4 bytes. Copying with memcpy avoids reading characters through a pointer to
// another type.
template <class T>
T item(const std::string& record, int k) {
  T v;
  std::memcpy(&v, record.data() + 4 * k, 4);
  return v;
}

using PedFiles = PedJob;

// With one known parent, A has 1 on the diagonal and 0.5 off it, and its determinant is 1 - 0.25 =
// 0.75. The inverse therefore has 1 / 0.75 = 4/3 on the diagonal and -0.5 / 0.75 = -2/3 off it.
const char* const kTwo = "P 0 0\nO P 0\n";  // P the parent of O

TEST_F(PedFiles, TextTripletsAndIdentifierList) {
  ASSERT_TRUE(readPedigree("P 0 0\nQ 0 0\nO P Q\nR O Q\n", "!SA 2")) << results();
  const Dense want = entryInverse();
  // Every element, row by row, read back as a dense matrix; the first line carries ln|A|.
  std::istringstream giv(korvane_test::fileText(path("job_NRM.giv")));
  std::string line;
  Dense got;
  got.n = want.n;
  // Zero to begin with, so a pair without a line in the file, such as P and R, is compared as a
  // zero element.
  got.a.assign(want.a.size(), 0.0);
  int lines = 0;
  while (std::getline(giv, line)) {
    std::istringstream f(line);
    int i = 0, j = 0;
    double v = 0;
    f >> i >> j >> v;
    got.at(i - 1, j - 1) = got.at(j - 1, i - 1) = v;
    if (++lines == 1) {
      std::string tag;
      double logdet = 0;
      f >> tag >> logdet;
      EXPECT_EQ(tag, "!LDET");
      EXPECT_NEAR(logdet, entryLogDet(), 1e-7);
    }
  }
  EXPECT_EQ(lines, field(job.relmat.entry(1), kElements));
  for (int i = 0; i < want.n; ++i)
    for (int j = 0; j < want.n; ++j) EXPECT_NEAR(got.at(i, j), want.at(i, j), 1e-7 * std::abs(want.at(i, j)) + 1e-12);
  // The second column is the diagonal of the inverse: an individual's own term plus a quarter of
  // the term of each offspring. P gives 1 + 2/4 = 1.5, Q 1 + 2/4 + 2/4 = 2, O 2 + 2/4 = 2.5 and R
  // 2.
  EXPECT_EQ(korvane_test::fileText(path("job_NRM.aif")), "P     1.5000\nQ     2.0000\nO     2.5000\nR     2.0000\n");
  EXPECT_NE(results().find(" Pedigree identifiers written to " + path("job_NRM.aif")), std::string::npos);
}

TEST_F(PedFiles, TwoIdentifierTriplets) {
  ASSERT_TRUE(readPedigree(kTwo, "!GI 1")) << results();
  std::istringstream giv(korvane_test::fileText(path("job_NRM.giv")));
  std::vector<std::string> cells;
  for (std::string line; std::getline(giv, line);) {
    std::istringstream f(line);
    int i, j;
    double v;
    f >> i >> j >> v;
    cells.push_back(std::to_string(i) + "," + std::to_string(j) + "=" + std::to_string(v));
  }
  EXPECT_EQ(cells, (std::vector<std::string>{"1,1=1.333333", "2,1=-0.666667", "2,2=1.333333"}));
}

TEST_F(PedFiles, BinaryTripletsAndRows) {
  ASSERT_TRUE(readPedigree(kTwo, "!SA")) << results();
  const auto b = records(path("job_NRM.bgiv"));
  // One record for each element of the lower triangle: (1,1), (2,1), (2,2). The first also carries
  // ln|A| and an integer after its value.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(item<std::int32_t>(b[0], 0), 1);
  EXPECT_EQ(item<std::int32_t>(b[0], 1), 1);
  EXPECT_FLOAT_EQ(item<float>(b[0], 2), 4.0f / 3.0f);
  EXPECT_FLOAT_EQ(item<float>(b[0], 3), static_cast<float>(std::log(0.75)));
  EXPECT_EQ(item<std::int32_t>(b[0], 4), 0);
  EXPECT_EQ(item<std::int32_t>(b[1], 0), 2);
  EXPECT_EQ(item<std::int32_t>(b[1], 1), 1);
  EXPECT_FLOAT_EQ(item<float>(b[1], 2), -2.0f / 3.0f);
  // The second save needs a new job and folder, or it would start from the table entry and
  // messages of the first.
  TearDown();
  SetUp();
  ASSERT_TRUE(readPedigree(kTwo, "!SG")) << results();
  const auto s = records(path("job_NRM.sgiv"));
  // Row 1 has no record of its own: its single element is the first word of the header, so two
  // rows give a header and one record.
  ASSERT_EQ(s.size(), 2u);
  ASSERT_EQ(s[0].size(), 20u);
  EXPECT_FLOAT_EQ(item<float>(s[0], 0), 4.0f / 3.0f);
  EXPECT_FLOAT_EQ(item<float>(s[0], 1), static_cast<float>(std::log(0.75)));
  EXPECT_EQ(item<std::int32_t>(s[0], 2), 0);
  EXPECT_EQ(item<std::int32_t>(s[0], 3), 2);
  EXPECT_EQ(item<std::int32_t>(s[0], 4), 77);
  // A row is its element count followed by pairs of column and value, 4 + 2 * 8 = 20 bytes here,
  // with the diagonal last.
  ASSERT_EQ(s[1].size(), 4u + 2 * 8u);
  EXPECT_EQ(item<std::int32_t>(s[1], 0), 2);
  EXPECT_EQ(item<std::int32_t>(s[1], 1), 1);
  EXPECT_FLOAT_EQ(item<float>(s[1], 2), -2.0f / 3.0f);
  EXPECT_EQ(item<std::int32_t>(s[1], 3), 2);
  EXPECT_FLOAT_EQ(item<float>(s[1], 4), 4.0f / 3.0f);
  const std::string ksr = results();
  EXPECT_NE(ksr.find(" is a binary file beginning         1.3333        -0.2877     0         2    77"),
            std::string::npos)
      << ksr;
  EXPECT_NE(ksr.find("   2   1     -0.6667   2      1.3333"), std::string::npos) << ksr;
}

TEST_F(PedFiles, NoSaveCodeWritesNothingAndFailuresEndTheJob) {
  ASSERT_TRUE(readPedigree(kTwo)) << results();
  EXPECT_FALSE(std::filesystem::exists(path("job_NRM.aif")));
  EXPECT_EQ(results().find("Pedigree identifiers written"), std::string::npos);
  TearDown();
  SetUp();
  // This folder is not created, so neither file can be opened. Both messages are expected: failing
  // on the identifier list does not stop the attempt at the matrix file.
  job.files.OUTSTEM = path("missing_folder/job");
  EXPECT_FALSE(readPedigree(kTwo, "!SG")) << results();
  EXPECT_TRUE(queued("Failed to write " + path("missing_folder/job_NRM.aif")));
  EXPECT_TRUE(queued("Failed to write " + path("missing_folder/job_NRM.sgiv")));
}

}  // namespace
}  // namespace korvane::relmat::testing
