/*
 * Checks the text writers and the console printer for real and integer vectors, matrices and rank
 * 3 to 5 arrays. Each test writes into its own temporary directory and compares the exact bytes
 * read back. SetUp gives each TEST_F a fresh directory and TearDown removes it, and err_ is a
 * fresh record per test, so its status can be checked after the writers run. Cases cover the fixed
 * field widths and their overflow stars, the column and row limits, empty shapes, strided views
 * and paths that cannot be written.
 */
#include "core/numerics/matrix_dump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace zoq::matrix_methods {
namespace {

namespace fs = std::filesystem;

class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus the test name keeps directories apart across concurrent test binaries
    // and across the tests of one binary.
    dir_ = fs::temp_directory_path() / ("zoq_dump_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // remove_all also deletes any files the test left behind, so tests need no cleanup of their own.
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Binary mode keeps the bytes exactly as written, so line endings are compared literally.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next call reads or appends to it.
  static void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path dir_;
  error_type err_;
};

// Row-major literal into column-major storage.
std::vector<double> cols2x3(std::initializer_list<double> r) {
  // Example: {1, 2.5, -3, 10.126, 0, 234.5}, read as the rows (1 2.5 -3) and (10.126 0 234.5), is
  // stored column by column as 1, 10.126, 2.5, 0, -3, 234.5.
  std::vector<double> v(r);
  return {v[0], v[3], v[1], v[4], v[2], v[5]};
}

TEST_F(Dump, RealMatrixAndArray3) {
  const std::vector<double> m = cols2x3({1.0, 2.5, -3.0, 10.126, 0.0, 234.5});
  // Each element takes eight characters with two decimals, and each row ends with a newline;
  // 10.126 shows as 10.13.
  const std::string expect = "    1.00    2.50   -3.00\n   10.13    0.00  234.50\n";
  ASSERT_EQ(dump_real_matrix({m.data(), 2, 3}, path("m.txt"), err_), 0);
  EXPECT_EQ(read(path("m.txt")), expect);

  // Second slice = first slice times -1: slices follow each other, rows in order.
  std::vector<double> a3(m);
  for (double x : m) a3.push_back(-x);
  // Strides {1, 2, 6} are the element steps for rows, columns and slices, so slice 2 starts at
  // offset 6, where the negated values begin.
  ASSERT_EQ(dump_real_array3({a3.data(), {2, 3, 2}, {1, 2, 6}}, path("a3.txt"), err_), 0);
  // Negating 0.0 gives -0.0, which still prints as 0.00 with no sign.
  EXPECT_EQ(read(path("a3.txt")), expect + "   -1.00   -2.50    3.00\n  -10.13    0.00 -234.50\n");
  EXPECT_EQ(get_error_status(err_), 0);
}

TEST_F(Dump, VectorsAndIntegers) {
  const std::vector<double> v = {1.0, 2.5, -3.0};
  ASSERT_EQ(dump_real_vector({v.data(), 3}, path("v.txt  "), err_), 0);  // trailing blanks dropped
  // Vectors use a 20-character field with eight decimals, one element per line.
  EXPECT_EQ(read(path("v.txt")), "          1.00000000\n          2.50000000\n         -3.00000000\n");

  const std::vector<int32_t> im = {1, 4000, -20, 5, 300, 123456789};
  ASSERT_EQ(dump_integer_matrix({im.data(), 2, 3}, path("i.txt"), err_), 0);
  // Integer fields are eight wide; 123456789 needs nine characters, so it is shown as eight stars.
  // The first row reads 1, -20, 300 because storage is column-major.
  EXPECT_EQ(read(path("i.txt")), "       1     -20     300\n    4000       5********\n");

  write(path("app.txt"), "old\n");
  const std::vector<int32_t> first = {-1234567, -12345678}, second = {0};
  // Appending keeps the old text. -1234567 fits in eight characters; -12345678 needs nine and
  // becomes stars.
  ASSERT_EQ(append_integer_vector_dump({first.data(), 2}, path("app.txt"), err_), 0);
  ASSERT_EQ(append_integer_vector_dump({second.data(), 1}, path("app.txt"), err_), 0);
  // A zero-length vector still appends one empty line, which is the final newline of the expected
  // text.
  ASSERT_EQ(append_integer_vector_dump({second.data(), 0}, path("app.txt"), err_), 0);
  EXPECT_EQ(read(path("app.txt")), "old\n-1234567\n********\n       0\n\n");
  ASSERT_EQ(append_integer_vector_dump({second.data(), 1}, path("new.txt"), err_), 0);  // created
  EXPECT_EQ(read(path("new.txt")), "       0\n");

  // Writing an empty vector replaces the earlier file content with a single newline rather than
  // appending to it.
  ASSERT_EQ(dump_real_vector({v.data(), 0}, path("v.txt"), err_), 0);
  EXPECT_EQ(read(path("v.txt")), "\n");
}

TEST_F(Dump, FieldLimits) {
  struct Case {
    double x;
    const char* text;
  };
  // 99999.994 rounds to 99999.99 and fits. 99999.996 rounds to 100000.00, nine characters, so it
  // overflows, as does -10000.00. The exactly representable 0.125 gives 0.13, so ties round away
  // from zero. Small or zero negatives lose their sign.
  const std::vector<Case> cases = {
      {99999.99, "99999.99"}, {99999.994, "99999.99"}, {99999.996, "********"}, {100000.0, "********"},
      {-9999.99, "-9999.99"}, {-10000.0, "********"},  {0.5, "    0.50"},         {0.125, "    0.13"},
      {-0.125, "   -0.13"}, {-0.001, "    0.00"},    {-0.0, "    0.00"},        {NAN, "     NaN"},
  };
  std::vector<double> xs;
  std::string expect;
  for (const auto& c : cases) {
    xs.push_back(c.x);
    expect += std::string(c.text) + "\n";
  }
  // One column with twelve rows puts each case on its own line, in order.
  ASSERT_EQ(dump_real_matrix({xs.data(), static_cast<int64_t>(xs.size()), 1}, path("f.txt"), err_), 0);
  EXPECT_EQ(read(path("f.txt")), expect);
}

TEST_F(Dump, ColumnLimitsAndEmptyShapes) {
  write(path("keep.txt"), "keep\n");
  std::vector<double> big(10000, 1.0);
  // 10000 columns is refused, while 9999 is accepted below. Three rows with zero columns is
  // refused too, and so is an array5 whose second extent is zero.
  EXPECT_EQ(dump_real_matrix({big.data(), 1, 10000}, path("keep.txt"), err_), -1);
  EXPECT_EQ(dump_real_matrix({big.data(), 3, 0}, path("keep.txt"), err_), -1);
  EXPECT_EQ(dump_integer_array5({nullptr, {1, 0, 1, 1, 1}, {1, 1, 1, 1, 1}}, path("keep.txt"), err_), -1);
  // Refused calls return before opening the file, so its earlier content survives.
  EXPECT_EQ(read(path("keep.txt")), "keep\n");

  ASSERT_EQ(dump_real_matrix({big.data(), 1, 9999}, path("wide.txt"), err_), 0);
  // 9999 fields of eight characters each, plus one newline.
  EXPECT_EQ(read(path("wide.txt")).size(), 79992u + 1);

  // No rows, or an empty trailing dimension: the file is emptied.
  EXPECT_EQ(dump_real_matrix({big.data(), 0, 3}, path("keep.txt"), err_), 0);
  EXPECT_EQ(read(path("keep.txt")), "");
  write(path("keep.txt"), "keep\n");
  // Strides {1, 2, 4, 12} are dense column-major for the extents 2, 2, 3.
  EXPECT_EQ(dump_real_array4({big.data(), {2, 2, 3, 0}, {1, 2, 4, 12}}, path("keep.txt"), err_), 0);
  EXPECT_EQ(read(path("keep.txt")), "");
  EXPECT_EQ(get_error_status(err_), 0);
}

// Line i + d1*((j3-1) + d3*((j4-1) + d4*(j5-1))) holds row (i, j3, j4, j5): element values
// encode their indices, and the slice order is checked against that formula.
TEST_F(Dump, HigherRanksFollowStorageOrder) {
  const int64_t d[5] = {2, 2, 3, 2, 2};
  std::vector<int32_t> a(2 * 2 * 3 * 2 * 2);
  std::vector<double> r(a.size());
  for (int64_t i = 0; i < d[0]; ++i)
    for (int64_t j = 0; j < d[1]; ++j)
      for (int64_t k3 = 0; k3 < d[2]; ++k3)
        for (int64_t k4 = 0; k4 < d[3]; ++k4)
          for (int64_t k5 = 0; k5 < d[4]; ++k5) {
            // Dense column-major offset for the extents {2, 2, 3, 2, 2}.
            const int64_t at = i + 2 * (j + 2 * (k3 + 3 * (k4 + 2 * k5)));
            // Each decimal digit records one index plus one; for example, i=0, j=1, k3=2, k4=0,
            // k5=1 gives 12312.
            a[at] = static_cast<int32_t>(10000 * (i + 1) + 1000 * (j + 1) + 100 * (k3 + 1) + 10 * (k4 + 1) + (k5 + 1));
            r[at] = a[at];
          }
  std::vector<std::string> ints(d[0] * d[2] * d[3] * d[4]), reals(ints.size());
  for (int64_t i = 1; i <= d[0]; ++i)
    for (int64_t j3 = 1; j3 <= d[2]; ++j3)
      for (int64_t j4 = 1; j4 <= d[3]; ++j4)
        for (int64_t j5 = 1; j5 <= d[4]; ++j5) {
          // Each output line holds one row across the second dimension, so its two fields are the
          // values for j = 1 and j = 2, that is, base + 1000 and base + 2000.
          const int64_t line = i + d[0] * ((j3 - 1) + d[2] * ((j4 - 1) + d[3] * (j5 - 1)));
          const long long base = 10000 * i + 100 * j3 + 10 * j4 + j5;
          char buf[64];
          std::snprintf(buf, sizeof buf, "%8lld%8lld", base + 1000, base + 2000);
          ints[line - 1] = buf;
          // The real writer prints these whole numbers as five digits plus .00, which fills the
          // same eight characters.
          std::snprintf(buf, sizeof buf, "%5lld.00%5lld.00", base + 1000, base + 2000);
          reals[line - 1] = buf;
        }
  std::string expect_int, expect_real;
  for (size_t l = 0; l < ints.size(); ++l) {
    expect_int += ints[l] + "\n";
    expect_real += reals[l] + "\n";
  }
  // Dense strides for the extents {2, 2, 3, 2, 2}: 1, 2, 2*2, 2*2*3 and 2*2*3*2.
  const std::array<int64_t, 5> s = {1, 2, 4, 12, 24};
  ASSERT_EQ(dump_integer_array5({a.data(), {2, 2, 3, 2, 2}, s}, path("i5.txt"), err_), 0);
  EXPECT_EQ(read(path("i5.txt")), expect_int);
  ASSERT_EQ(dump_real_array5({r.data(), {2, 2, 3, 2, 2}, s}, path("r5.txt"), err_), 0);
  EXPECT_EQ(read(path("r5.txt")), expect_real);
  // Rank 4: the first two slices of the rank-5 array (j5 = 1), in the same order.
  std::vector<int32_t> a4(a.begin(), a.begin() + 24);
  ASSERT_EQ(dump_integer_array4({a4.data(), {2, 2, 3, 2}, {1, 2, 4, 12}}, path("i4.txt"), err_), 0);
  // Twelve lines, each of sixteen characters plus a newline; these are the lines with j5 = 1.
  EXPECT_EQ(read(path("i4.txt")), expect_int.substr(0, 12 * 17));
}

TEST_F(Dump, StridedViewMatchesCopy) {
  // Every second column of a 2 by 6 matrix.
  std::vector<double> big(12);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>(i) * 1.5;
  std::vector<double> copy;
  for (int j = 0; j < 6; j += 2) copy.insert(copy.end(), {big[2 * j], big[2 * j + 1]});
  // Row stride 1 and column stride 4 skip one stored column each step, so view columns 1 to 3 are
  // stored columns 0, 2 and 4.
  ASSERT_EQ(dump_real_matrix({big.data(), 2, 3, 1, 4}, path("s.txt"), err_), 0);
  ASSERT_EQ(dump_real_matrix({copy.data(), 2, 3}, path("c.txt"), err_), 0);
  EXPECT_EQ(read(path("s.txt")), read(path("c.txt")));
  // The same through a rank-4 view with unit trailing extents.
  ASSERT_EQ(dump_real_array4({big.data(), {2, 3, 1, 1}, {1, 4, 12, 12}}, path("s4.txt"), err_), 0);
  EXPECT_EQ(read(path("s4.txt")), read(path("c.txt")));
}

TEST_F(Dump, UnwritablePathsFailWithoutEndingTheProcess) {
  const std::vector<double> v = {1.0};
  const std::vector<int32_t> iv = {1};
  // Parent directories are not created, so this path cannot be opened.
  const std::string missing = path("no/such/dir/x.txt");
  EXPECT_EQ(dump_real_vector({v.data(), 1}, missing, err_), -1);
  EXPECT_EQ(dump_real_matrix({v.data(), 1, 1}, missing, err_), -1);
  EXPECT_EQ(append_integer_vector_dump({iv.data(), 1}, missing, err_), -1);
  // Once its trailing blanks are dropped, this name is empty.
  EXPECT_EQ(dump_real_vector({v.data(), 1}, "   ", err_), -1);
  EXPECT_EQ(dump_real_vector({v.data(), 1}, dir_.string(), err_), -1);  // a directory
  // /dev/full, where it exists, opens but fails every write, so this checks that a write error,
  // and not only an open error, returns -1.
  if (fs::exists("/dev/full")) {
    std::vector<double> many(100000, 1.0);
    EXPECT_EQ(dump_real_vector({many.data(), 100000}, "/dev/full", err_), -1);
  }
  EXPECT_EQ(get_error_status(err_), 0);  // the writers never report through the record
}

TEST(PrettyPrint, LayoutAndLimits) {
  error_type err;
  const std::vector<double> m = cols2x3({1.0, 2.5, -3.0, 10.126, 0.0, 234.5});
  testing::internal::CaptureStdout();
  ASSERT_EQ(pretty_print_real({m.data(), 2, 3}, err), 0);
  // The printer wraps the matrix between two lines of two spaces each and uses the same
  // eight-character fields as the file writer.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  \n    1.00    2.50   -3.00\n   10.13    0.00  234.50\n  \n");

  std::vector<double> twelve(12);
  for (int j = 0; j < 12; ++j) twelve[j] = j + 1;
  testing::internal::CaptureStdout();
  // At most ten fields fit on one line, so the 11th and 12th values continue the same row on a
  // second line.
  ASSERT_EQ(pretty_print_real({twelve.data(), 1, 12}, err), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  \n    1.00    2.00    3.00    4.00    5.00    6.00    7.00    8.00    9.00   10.00\n"
            "   11.00   12.00\n  \n");

  testing::internal::CaptureStdout();
  ASSERT_EQ(pretty_print_real({twelve.data(), 3, 0}, err), 0);
  // Three rows with no columns still give three empty lines.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  \n\n\n\n  \n");

  // The buffer holds 1001 * 15 elements so that the refused 1001 by 15 view below stays inside it.
  std::vector<double> big(15 * 1001, 0.0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(pretty_print_real({big.data(), 1000, 15}, err), 0);
  // Each of the 1000 rows prints ten fields (80 characters) and a newline, then five fields (40
  // characters) and a newline, between a 3-byte header and a 3-byte footer.
  EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 2 + 1 + 1000 * (80 + 1 + 40 + 1) + 3u);
  EXPECT_EQ(get_error_status(err), 0);

  testing::internal::CaptureStdout();
  // More than 15 columns, or more than 1000 rows, is refused before anything is printed.
  EXPECT_EQ(pretty_print_real({big.data(), 1, 16}, err), -1);
  EXPECT_EQ(pretty_print_real({big.data(), 1001, 15}, err), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string line = "Matrix too big\nOCCURRED IN: pretty_print_real in MOD matrix_methods";
  // Each refusal adds its own entry to the record, so two failures give two identical entries.
  EXPECT_EQ(get_error_message(err, "UNIX"), line + "\n" + line);
}

}  // namespace
}  // namespace zoq::matrix_methods
