// Relationship files: a genomic relationship matrix G = ZZ'/(2 sum p(1-p)) from simulated
// markers, written here as a text dense triangle, text triplets and single and double binary
// rows, read by the program and compared with the dense LAPACK inverse and log-determinant
// of the same numbers; inverse files (text triplets, binary code 7 and 77, dense text)
// against the same oracle; singular matrices with !ADD and !PSD; the binary inverse saved and
// read back; damaged and malformed files, which must fail the line naming the file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "datainput/records.h"
#include "datainput/vartable.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/output.h"
#include "genomic.h"
#include "pedjob.h"
#include "relmat/relfile.h"

namespace korvane::relmat::testing {
namespace {

namespace fs = std::filesystem;

// Dense LAPACK inverse and log-determinant of a positive definite matrix.
Dense lapackInverse(const Dense& M, double& logdet) {
  Dense L = M;
  int n = M.n, info = 0;
  dpotrf_("L", &n, L.a.data(), &n, &info);
  EXPECT_EQ(info, 0);
  logdet = 0.0;
  for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(L.at(i, i));
  dpotri_("L", &n, L.a.data(), &n, &info);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) L.at(i, j) = L.at(j, i);
  return L;
}

Dense floatRounded(Dense M) {
  for (double& v : M.a) v = static_cast<float>(v);
  return M;
}

double maxAbs(const Dense& M) {
  double m = 0.0;
  for (double v : M.a) m = std::max(m, std::abs(v));
  return m;
}

std::string tripletText(const Dense& M) {
  std::string s;
  for (int i = 0; i < M.n; ++i)
    for (int j = 0; j <= i; ++j)
      if (M.at(i, j) != 0.0 || i == j) s += std::to_string(i + 1) + " " + std::to_string(j + 1) + " " + number(M.at(i, j)) + "\n";
  return s;
}

// Framed binary records.
struct Framed {
  std::string bytes;
  template <class T>
  Framed& record(const std::vector<T>& items) {
    const auto n = static_cast<std::int32_t>(items.size() * sizeof(T));
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    bytes.append(reinterpret_cast<const char*>(items.data()), static_cast<std::size_t>(n));
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    return *this;
  }
  // A record of mixed 4-byte items given as raw words.
  Framed& raw(const std::string& data) {
    const auto n = static_cast<std::int32_t>(data.size());
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    bytes += data;
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    return *this;
  }
};

template <class T>
std::string word(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
std::string rowsBinary(const Dense& M) {
  Framed f;
  for (int i = 0; i < M.n; ++i) {
    std::vector<T> row;
    for (int j = 0; j <= i; ++j) row.push_back(static_cast<T>(M.at(i, j)));
    f.record(row);
  }
  return f.bytes;
}

// A sparse inverse written with header (x11, ldet, groups, n, code) in code 7 or 77.
std::string sparseBinary(const Dense& M, float ldet, std::int32_t code) {
  Framed f;
  f.raw(word(static_cast<float>(M.at(0, 0))) + word(ldet) + word(std::int32_t{0}) + word(std::int32_t(M.n)) + word(code));
  for (int i = 1; i < M.n; ++i) {
    std::vector<std::int32_t> cols;
    std::vector<float> vals;
    for (int j = 0; j <= i; ++j)
      if (M.at(i, j) != 0.0 || j == i) cols.push_back(j + 1), vals.push_back(static_cast<float>(M.at(i, j)));
    if (code == 7) {
      cols.insert(cols.begin(), static_cast<std::int32_t>(cols.size()));
      f.record(cols).record(vals);
    } else {
      std::string r = word(static_cast<std::int32_t>(cols.size()));
      for (std::size_t k = 0; k < cols.size(); ++k) r += word(cols[k]) + word(vals[k]);
      f.raw(r);
    }
  }
  return f.bytes;
}

// A sparse positive definite inverse: a banded matrix with a few long links.
Dense sparseInverse(int n) {
  Dense M;
  M.n = n;
  M.a.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    M.at(i, i) = 2.5 + 0.01 * i;
    if (i >= 1) M.at(i, i - 1) = M.at(i - 1, i) = -0.75;
    if (i >= 7) M.at(i, i - 7) = M.at(i - 7, i) = 0.25;
  }
  return M;
}

class RelFile : public PedJob {
 protected:
  void SetUp() override {
    PedJob::SetUp();
    home = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    fs::current_path(home);
    PedJob::TearDown();
  }

  const RELMATENTRY& last() const { return job.relmat.entry(job.relmat.NRELMAT); }
  double lastLogDet() const { return job.work.R(field(last(), kLogDet)); }

  // The largest difference of the entry's inverse from `want`, relative to want's largest element.
  double inverseError(const Dense& want) const {
    const Dense got = lastInverse();
    EXPECT_EQ(got.n, want.n);
    if (got.n != want.n) return 1.0;
    double worst = 0.0;
    for (std::size_t k = 0; k < want.a.size(); ++k) worst = std::max(worst, std::abs(got.a[k] - want.a[k]));
    return worst / maxAbs(want);
  }

  fs::path home;
};

TEST_F(RelFile, GenomicMatrixInEveryFormGivesTheLapackInverseAndLogDet) {
  const Dense G = vanRaden(60, 500, 11);
  const Dense Gf = floatRounded(G);
  struct Case {
    std::string name, content;
    const Dense* exact;
  } cases[] = {
      {"g_dense.grm", denseText(G), &G},
      {"g_sparse.grm", tripletText(G), &G},
      {"g_rows.bgrm", rowsBinary<float>(G), &Gf},
      {"g_rows.sgrm", rowsBinary<float>(G), &Gf},
      {"g_rows.dgrm", rowsBinary<double>(G), &G},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.content);
    ASSERT_TRUE(readLine(c.name)) << results();
    double logdet = 0.0;
    const Dense want = lapackInverse(*c.exact, logdet);
    EXPECT_EQ(field(last(), kInvKind), kDensePacked);
    EXPECT_EQ(field(last(), kMatKind), kDensePacked);  // the matrix stays for mrm() terms
    EXPECT_LT(inverseError(want), 1e-8);
    EXPECT_NEAR(lastLogDet(), logdet, 1e-8 * std::abs(logdet));
  }
  // Entries 2.. in order; entry 1 stays reserved for a pedigree.
  EXPECT_EQ(job.relmat.NRELMAT, 6);
  EXPECT_EQ(field(job.relmat.entry(1), kOrder), 0);
}

TEST_F(RelFile, InverseFilesGiveTheirLogDetExactly) {
  const Dense A = sparseInverse(50);
  double logdetA = 0.0;
  lapackInverse(A, logdetA);  // log|A^-1| of the stored inverse A
  // Text triplets: sparse rows, the log-determinant by the sparse elimination.
  write("a.giv", tripletText(A));
  ASSERT_TRUE(readLine("a.giv")) << results();
  EXPECT_EQ(field(last(), kInvKind), kSparseRows);
  EXPECT_LT(inverseError(A), 1e-15);
  EXPECT_NEAR(lastLogDet(), -logdetA, 1e-9 * std::abs(logdetA));
  // Dense text inverse: exact below order 1000.
  write("a_dense.giv", denseText(A));
  ASSERT_TRUE(readLine("a_dense.giv")) << results();
  EXPECT_EQ(field(last(), kInvKind), kDensePacked);
  EXPECT_NEAR(lastLogDet(), -logdetA, 1e-9 * std::abs(logdetA));
  // Binary codes 7 and 77 of the same matrix give identical entries; the header's log|G|.
  const Dense Af = floatRounded(A);
  for (std::int32_t code : {7, 77}) {
    SCOPED_TRACE(code);
    write("a" + std::to_string(code) + ".bgiv", sparseBinary(A, -1234.5f, code));
    ASSERT_TRUE(readLine("a" + std::to_string(code) + ".bgiv")) << results();
    EXPECT_EQ(field(last(), kInvKind), kSparseRows);
    EXPECT_EQ(inverseError(Af), 0.0);
    EXPECT_EQ(lastLogDet(), -1234.5);
  }
  // An order-1000 dense inverse takes the compound-symmetry approximation unless !LDET forces it.
  Dense B;
  B.n = 1000;
  B.a.assign(1000u * 1000u, 0.0);
  for (int i = 0; i < B.n; ++i) {
    B.at(i, i) = 2.0 + (i % 3);
    if (i) B.at(i, i - 1) = B.at(i - 1, i) = 0.5;
  }
  write("b.giv", denseText(B));
  double logdetB = 0.0;
  lapackInverse(B, logdetB);
  double sum = 0.0, diag = 0.0;
  for (int i = 0; i < B.n; ++i)
    for (int j = 0; j <= i; ++j) (i == j ? diag : sum) += B.at(i, j);
  const double n = B.n, dbar = diag / n, r = (2.0 * sum / (n * (n - 1))) / dbar;
  const double approx = -(n * std::log(dbar) + (n - 1) * std::log(1 - r) + std::log(1 + (n - 1) * r));
  ASSERT_TRUE(readLine("b.giv")) << results();
  EXPECT_NEAR(lastLogDet(), approx, 1e-9 * std::abs(approx));
  ASSERT_TRUE(readLine("b.giv !LDET")) << results();
  EXPECT_NEAR(lastLogDet(), -logdetB, 1e-9 * std::abs(logdetB));
  ASSERT_TRUE(readLine("b.giv !LDET -77.25")) << results();
  EXPECT_EQ(lastLogDet(), -77.25);
}

TEST_F(RelFile, NullRowsOfASparseInverseAreCountedOnce) {
  // Rows 4 and 9 of the inverse are zero (levels without data): two singular pivots, two rows
  // without variance, and the log-determinant of the rest.
  Dense A = sparseInverse(12);
  for (int z : {3, 8})
    for (int j = 0; j < A.n; ++j) A.at(z, j) = A.at(j, z) = 0.0;
  Dense rest;
  rest.n = 10;
  rest.a.clear();
  for (int j = 0; j < A.n; ++j)
    for (int i = 0; i < A.n; ++i)
      if (i != 3 && i != 8 && j != 3 && j != 8) rest.a.push_back(A.at(i, j));
  double logdet = 0.0;
  lapackInverse(rest, logdet);
  write("null.giv", tripletText(A));
  ASSERT_TRUE(readLine("null.giv")) << results();
  EXPECT_EQ(field(last(), kNoVariance), 2);
  EXPECT_NEAR(lastLogDet(), -logdet, 1e-9 * std::abs(logdet));
}

TEST_F(RelFile, SingularGenomicMatrixNeedsAQualifier) {
  // 40 individuals, 12 markers: G has rank at most 12.
  const Dense G = vanRaden(40, 12, 5);
  write("s.grm", denseText(G));
  std::vector<double> w(40);
  {
    Dense E = G;
    int n = 40, lwork = -1, info = 0;
    double q = 0;
    dsyev_("N", "L", &n, E.a.data(), &n, w.data(), &q, &lwork, &info);
    lwork = static_cast<int>(q);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("N", "L", &n, E.a.data(), &n, w.data(), work.data(), &lwork, &info);
  }
  int rank = 0;
  for (double v : w) rank += v > 1e-8 * w.back();
  // Without a qualifier the Cholesky inverter fails and the line fails naming the file.
  EXPECT_FALSE(readLine("s.grm"));
  EXPECT_TRUE(queued("Can not open/read/invert s.grm"));
  EXPECT_EQ(field(last(), kOrder), 0);
  // !ADD 0.01: the inverse of G + 0.01 I.
  job.JOBSTATUS = 0;
  Dense Ga = G;
  for (int i = 0; i < 40; ++i) Ga.at(i, i) += double(0.01f);  // line numbers are single precision
  double logdet = 0.0;
  const Dense want = lapackInverse(Ga, logdet);
  ASSERT_TRUE(readLine("s.grm !ADD 0.01")) << results();
  EXPECT_LT(inverseError(want), 1e-8);
  EXPECT_NEAR(lastLogDet(), logdet, 1e-8 * std::abs(logdet));
  // !PSD: one Lagrangian row per singular row.
  ASSERT_TRUE(readLine("s.grm !PSD")) << results();
  EXPECT_EQ(field(last(), kOrder), 40 + (40 - rank));
  EXPECT_EQ(field(last(), kMatKind), 0);
}

TEST_F(RelFile, SavedBinaryInverseIsFoundAndReadBack) {
  const Dense G = vanRaden(30, 300, 7);
  double logdet = 0.0;
  const Dense want = lapackInverse(G, logdet);
  write("kin.grm", denseText(G));
  // kin.dgiv is missing: the text matrix is read, inverted and saved as kin.dgiv.
  ASSERT_TRUE(readLine("kin.dgiv")) << results();
  EXPECT_NE(results().find("kin.dgiv does not exist but kin.grm does; using it instead."), std::string::npos);
  ASSERT_TRUE(fs::exists(dir / "kin.dgiv"));
  ASSERT_TRUE(readLine("kin.dgiv")) << results();
  EXPECT_EQ(field(last(), kInvKind), kDensePacked);
  EXPECT_LT(inverseError(want), 1e-8);
  EXPECT_NEAR(lastLogDet(), logdet, 1e-8 * std::abs(logdet));
  // !SAV on a single-precision name writes the three-item header form, read back as given.
  ASSERT_TRUE(readLine("kin.grm !SAV")) << results();
  ASSERT_TRUE(fs::exists(dir / "kin.bgiv"));
  ASSERT_TRUE(readLine("kin.bgiv")) << results();
  EXPECT_LT(inverseError(floatRounded(want)), 1e-6);
  EXPECT_NEAR(lastLogDet(), static_cast<float>(logdet), 1e-12);
  // Nothing to read at all.
  fs::remove(dir / "kin.grm");
  EXPECT_FALSE(readLine("none.bgiv"));
  EXPECT_TRUE(queued("Failed to open none.bgiv"));
}

TEST_F(RelFile, DamagedBinaryFilesFailTheLineNamingTheFile) {
  const Dense A = sparseInverse(10);
  const std::string good = sparseBinary(A, 1.0f, 7);
  std::string huge = good;
  const std::int32_t big = 1 << 30;
  std::memcpy(huge.data() + 28, &big, 4);  // the second record's length
  std::string rowCount = sparseBinary(A, 1.0f, 7);
  const std::int32_t tooMany = 5;
  std::memcpy(rowCount.data() + 32, &tooMany, 4);  // row 2 claims 5 elements
  Dense nanAt = A;
  nanAt.at(5, 5) = std::numeric_limits<double>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut.bgiv", good.substr(0, good.size() - 3)},
      {"huge.bgiv", huge},
      {"count.bgiv", rowCount},
      {"header.bgiv", Framed().raw(word(1.0f) + word(2.0f)).bytes},
      {"rows.bgrm", Framed().record(std::vector<float>{1.0f}).record(std::vector<float>{0.5f}).bytes},
      {"empty.sgiv", ""},
      {"nothing.dgiv", Framed().raw("").record(std::vector<float>{1.0f}).bytes},
      {"half.bgiv", Framed().raw(word(1.0f).substr(0, 2)).bytes},
      {"nan.bgiv", sparseBinary(nanAt, 1.0f, 77)},
      {"nan.dgrm", rowsBinary<double>(nanAt)},
      {"inf.bgiv", Framed().record(std::vector<float>{inf}).record(std::vector<float>{0.5f, 1.0f}).bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job.JOBSTATUS = 0;
    write(c.name, c.bytes);
    EXPECT_FALSE(readLine(c.name));
    EXPECT_TRUE(queued(std::string("Can not open/read/invert ") + c.name)) << results();
    EXPECT_EQ(field(last(), kOrder), 0);
  }
}

TEST_F(RelFile, TextLayoutsAndFaults) {
  // A dense inverse whose (2,2) element is -99 stays dense; a second line with one value is
  // a diagonal; a first line 1 1 0 is a dense x(1,1) = 1.
  write("minus.giv", "4\n1 -99\n0.5 0.25 3\n");
  ASSERT_TRUE(readLine("minus.giv")) << results();
  EXPECT_EQ(field(last(), kInvKind), kDensePacked);
  EXPECT_EQ(field(last(), kOrder), 3);
  write("diag.grm", "2\n4\n0\n0.5\n");
  ASSERT_TRUE(readLine("diag.grm")) << results();
  EXPECT_EQ(field(last(), kInvKind), kDiagonal);
  EXPECT_EQ(field(last(), kNoVariance), 1);
  EXPECT_NEAR(lastLogDet(), std::log(2.0 * 4.0 * 0.5), 1e-14);
  EXPECT_EQ(lastInverse().at(1, 1), 0.25);
  // Header lines with !SKIP, a comment that is not numbers, !GRO on the first data line.
  write("hdr.giv", "# my inverse\n1 1 2 !GRO 1\n2 2 3\n3 1 -1\n3 3 4\n");
  ASSERT_TRUE(readLine("hdr.giv")) << results();
  EXPECT_NE(results().find("Unexpected content on first data line of GRM file: # my inverse"), std::string::npos);
  EXPECT_EQ(field(last(), kNoVariance), 1);
  EXPECT_EQ(lastInverse().at(2, 0), -1.0);

  const struct {
    const char* name;
    const char* text;
    const char* message;
  } faults[] = {
      {"skip.giv", "1 1 2\n2 2 3\n4 4 1\n", "Can not open/read/invert skip.giv"},
      {"back.giv", "1 1 2\n2 2 3\n3 2 1\n3 1 1\n3 3 2\n", "Column number may not exceed Row number"},
      {"word.grm", "1\n0.5 1\n0.1 x 1\n", "Can not open/read/invert word.grm"},
      {"long.grm", "1\n0.5 1\n0.1 0.2 1 7\n", "Can not open/read/invert long.grm"},
      {"short.grm", "1\n", "Can not open/read/invert short.grm"},
      {"huge.giv", "1 1 2\n2 2 3\n1e300 1 1\n", "Can not open/read/invert huge.giv"},
      {"nan.grm", "1 1 2\n2 1 1\nnan 2 3\n", "Can not open/read/invert nan.grm"},
      {"nanvalue.grm", "1\n0.5 1\n0.1 NaN 1\n", "Can not open/read/invert nanvalue.grm"},
      {"infvalue.giv", "1 1 2\n2 2 3\n3 3 inf\n", "Can not open/read/invert infvalue.giv"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    job.JOBSTATUS = 0;
    write(f.name, f.text);
    EXPECT_FALSE(readLine(f.name));
    EXPECT_TRUE(queued(f.message)) << results();
  }
  EXPECT_NE(results().find("Failed to read GRM file at matrix line 3"), std::string::npos);
}

TEST_F(RelFile, LineQualifiers) {
  GLINE g;
  const struct {
    const char* line;
    double add, tol;
    bool singular, digit;
  } cases[] = {
      {"x.grm !ADD", 1e-6, 1e-10, false, false},
      {"x.grm !ADD 3 !NSD", 3e-6, 1e-10, true, false},
      {"x.grm !ADD 0.01 !ND !PSD", double(0.01f), 1e-10, true, false},
      {"x.grm !ND !PRE 2", 0.0, 1e-4, false, true},
      {"x.grm !PRE 8", 0.0, double(1e-8f), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    g = GLINE();
    job.line.set(c.line);
    job.line.JOBLINELEN = static_cast<std::int32_t>(std::strlen(c.line)) + 1;
    RELLINESETTINGS(job, g);
    EXPECT_DOUBLE_EQ(g.add, c.add);
    EXPECT_NEAR(g.tol, c.tol, 1e-6 * c.tol);
    EXPECT_EQ(g.singularTolerant, c.singular);
    EXPECT_EQ(g.digitTolerance, c.digit);
  }
  // A quoted name keeps its blanks; the !SAV output name stays in the working folder.
  write("my kin.grm", "1\n0.5 1\n");
  ASSERT_TRUE(readLine("\"my kin.grm\" !SAV")) << results();
  EXPECT_EQ(job.relmat.RELMATNAME[job.relmat.NRELMAT - 1], "my kin.grm");
  EXPECT_TRUE(fs::exists(dir / "my kin.bgiv"));
  EXPECT_EQ(jobcontrol::FILENAMEPART("../up/G.bgiv"), "___up_G.bgiv");
  EXPECT_EQ(BINGIVNAME("Hinv_ids"), "Hinv_ids.bgiv");
}

// !TRIM: levels 3, 7 and 10 of a 12-level factor (7 listed twice) keep rows and columns 3, 7
// and 10 of the file, in text and binary rows; the factor G maps them; the faults fail the
// line with the reason in the results file.
class RelTrim : public RelFile {
 protected:
  static constexpr int kLevels = 12;
  void SetUp() override {
    RelFile::SetUp();
    datainput::VARREC h;
    h.word(datainput::VarWord::kKind) = datainput::kVariate;
    h.word(datainput::VarWord::kLevels) = kLevels;
    h.word(datainput::VarWord::kColumn) = 1;
    h.NAME = "H";
    datainput::APPENDVARIABLE(job, h);
  }
};

TEST_F(RelTrim, KeepsTheListedRowsAndColumns) {
  const Dense G = vanRaden(kLevels, 300, 5);
  const int kept[] = {3, 7, 10};
  for (const auto& [name, content, single] : {std::tuple{"g.grm", denseText(G), false},
                                              std::tuple{"g.bgrm", rowsBinary<float>(G), true}}) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    write(name, content);
    write("keep.txt", "3\n 7\n7\n\n10\n");
    ASSERT_TRUE(readLine(std::string(name) + " !TRIM G,H,keep.txt")) << results();
    Dense S;
    S.n = 3;
    S.a.resize(9);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const double x = G.at(kept[i] - 1, kept[j] - 1);
        S.at(i, j) = single ? static_cast<float>(x) : x;
      }
    double logdet = 0.0;
    EXPECT_LT(inverseError(lapackInverse(S, logdet)), 1e-8);
    EXPECT_NEAR(lastLogDet(), logdet, 1e-8 * std::abs(logdet));
    const std::int32_t g = datainput::FINDVARIABLE(job, "G");
    ASSERT_GT(g, 0);
    const datainput::VARREC& v = datainput::VAR(job, g);
    EXPECT_EQ(v.word(datainput::VarWord::kKind), datainput::kSubsetList);
    EXPECT_EQ(v.word(datainput::VarWord::kLevels), 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(job.work.R(v.word(datainput::VarWord::kTable) + k), kept[k]);
    EXPECT_NE(results().find("G has 3 classes from H with 12 classes."), std::string::npos);
  }
}

TEST_F(RelTrim, FaultsFailTheLineSayingWhy) {
  const Dense G = vanRaden(kLevels, 300, 5);
  const struct {
    const char* items;
    const char* levels;
    int rows;
    const char* why;
  } cases[] = {
      {"G,H,keep.txt", "7\n3\n10\n", 12, "Error: Ignore GRM !TRIM qualifier: keep.txt line 2: level 3 is below the level before it; list the levels in ascending order"},
      {"G,H,keep.txt", "3\n7\n", 12, "Failed to read GRM file at matrix line 2"},  // made, too small
      {"G,H,keep.txt", "3\n7\n13\n", 12, "Error: Ignore GRM !TRIM qualifier: Class name 13 not present in factor H"},
      // More codes than H has levels, refused by their count before their order.
      {"G,H,keep.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n1\n", 12, "Error: Ignore GRM !TRIM qualifier: Too many classess selected"},
      {"G,H,keep.txt", "3\nseven\n", 12, "Error: Ignore GRM !TRIM qualifier: keep.txt line 2: seven is not a level code"},
      {"G,H,keep.txt", "3\n7\n10\n", 8, "Error: Ignore GRM !TRIM qualifier: Insufficient rows found"},
      {"H,H,keep.txt", "3\n7\n10\n", 12, "Error: Ignore GRM !TRIM qualifier: H already defined"},
      {"G,X,keep.txt", "3\n7\n10\n", 12, "Error: Ignore GRM !TRIM qualifier: X not already defined"},
      {"G,H,none.txt", "3\n7\n10\n", 12, "Error: Ignore GRM !TRIM qualifier: none.txt not found"},
      {"", "3\n7\n10\n", 12, "Error: Ignore GRM !TRIM qualifier: Invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items + std::string(" ") + c.levels);
    TearDown();
    SetUp();
    std::string text;
    for (int i = 0; i < c.rows; ++i)
      for (int j = 0; j <= i; ++j) text += number(G.at(i, j)) + (j == i ? "\n" : " ");
    write("g.grm", text);
    write("keep.txt", c.levels);
    EXPECT_FALSE(readLine(std::string("g.grm !TRIM ") + c.items));
    EXPECT_TRUE(queued("Can not open/read/invert g.grm"));
    EXPECT_NE(results().find(c.why), std::string::npos) << results();
  }
}

TEST_F(RelFile, EigenFilesEqualTheLapackDecomposition) {
  const Dense G = vanRaden(30, 200, 3);
  // Text triplets with every row's diagonal given first: the row keeps its other elements.
  std::string text;
  for (int i = 0; i < G.n; ++i) {
    text += std::to_string(i + 1) + " " + std::to_string(i + 1) + " " + number(G.at(i, i)) + "\n";
    for (int j = 0; j < i; ++j) text += std::to_string(i + 1) + " " + std::to_string(j + 1) + " " + number(G.at(i, j)) + "\n";
  }
  write("g.grm", text);
  ASSERT_TRUE(GRMTOBGRM(job, "g"));
  EXPECT_EQ(fs::file_size(dir / "g.bgrm"), std::uintmax_t(2 * 30 * 30 + 10 * 30));
  ASSERT_TRUE(GRMEIGEN(job, "g", 0.0f));
  // The oracle: dsyev of the single-precision matrix.
  Dense E = floatRounded(G);
  int n = G.n, lwork = 10 * n, info = 0;
  std::vector<double> w(n), work(lwork);
  dsyev_("V", "L", &n, E.a.data(), &n, w.data(), work.data(), &lwork, &info);
  ASSERT_EQ(info, 0);
  std::ifstream d(dir / "g_D.bgrm", std::ios::binary), u(dir / "g_U.bgrm", std::ios::binary);
  auto record = [](std::ifstream& in) {
    std::int32_t bytes = 0, tail = 0;
    in.read(reinterpret_cast<char*>(&bytes), 4);
    std::string data(static_cast<std::size_t>(bytes), '\0');
    in.read(data.data(), bytes);
    in.read(reinterpret_cast<char*>(&tail), 4);
    EXPECT_EQ(bytes, tail);
    return data;
  };
  const std::string order = record(d), values = record(d);
  EXPECT_EQ(*reinterpret_cast<const std::int32_t*>(order.data()), 30);
  ASSERT_EQ(values.size(), 30u * 4u);
  double logdet = 0.0;
  for (int k = 0; k < n; ++k) {
    float lambda;
    std::memcpy(&lambda, values.data() + 4 * k, 4);
    EXPECT_NEAR(lambda, w[k], 1e-5 * w.back());
    logdet += std::log(static_cast<double>(lambda));
    const std::string vec = record(u);
    ASSERT_EQ(vec.size(), 30u * 4u);
    double dot = 0.0;
    for (int i = 0; i < n; ++i) {
      float x;
      std::memcpy(&x, vec.data() + 4 * i, 4);
      dot += x * E.at(i, k);
    }
    EXPECT_NEAR(std::abs(dot), 1.0, 1e-4);  // the same eigenvector up to its sign
  }
  // The eigenvalue file is read as a diagonal relationship matrix.
  ASSERT_TRUE(readLine("g_D.bgrm")) << results();
  EXPECT_EQ(field(last(), kInvKind), kDiagonal);
  EXPECT_NEAR(lastLogDet(), logdet, 1e-9 * std::abs(logdet));
  // A row 2 line followed by a row 4 line is out of kilter.
  write("k.grm", "1 1 1\n2 1 0.5\n2 2 1\n4 1 0.2\n");
  EXPECT_FALSE(GRMTOBGRM(job, "k"));
  EXPECT_NE(results().find(" Error: k.grm out of kilter at line      4     1"), std::string::npos);
}

}  // namespace
}  // namespace korvane::relmat::testing
