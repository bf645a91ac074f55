#include "host/dataset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "tests/host/test_dir.h"

namespace {

using namespace zoq::host;
namespace fs = std::filesystem;

class HostDataSet : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zoq::host::testing::fresh_test_dir("zhost-ds-");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& file, const std::string& text) {
    zoq::host::testing::write_text_file(dir_ / file, text);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST(HostCsv, QuotingAndRecordEnds) {
  std::vector<std::vector<std::string>> rows;
  ASSERT_EQ(parse_csv("a,b\r\n\"x, y\",\"say \"\"hi\"\"\"\n\"two\nlines\",\n", rows), "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"x, y", "say \"hi\""}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"two\nlines", ""}));
  EXPECT_EQ(parse_csv("a\n\"open", rows), "quoted field opened on line 2 never closes");
  EXPECT_EQ(parse_csv("a\nx\"y\n", rows), "quote inside an unquoted field on line 2");
  EXPECT_EQ(csv_field("plain"), "plain");
  EXPECT_EQ(csv_field("a,\"b\""), "\"a,\"\"b\"\"\"");
  EXPECT_EQ(csv_field(" padded"), "\" padded\"");
}

TEST(HostCsv, NamesThatCouldLeaveTheDirectoryAreRefused) {
  for (const char* bad : {"", "../x", "a/b", "/etc/passwd", ".hidden", "a.b", "a b", "1abc", "x\\y",
                          "abcdefghijabcdefghijabcdefghijabc"})
    EXPECT_FALSE(valid_data_set_name(bad)) << bad;
  for (const char* good : {"a", "_x", "Data_2", "abcdefghijabcdefghijabcdefghijab"})
    EXPECT_TRUE(valid_data_set_name(good)) << good;
}

TEST_F(HostDataSet, WrittenDataSetReadsBackExactly) {
  std::vector<variable_info> vars(3);
  vars[0].name = "X";
  vars[0].label = "a label, with \"quotes\"";
  parse_format("BEST12.", vars[0]);
  vars[1].name = "Code";
  vars[1].type = 2;
  vars[1].length = 12;
  vars[2].name = "Y";
  parse_format("8.6", vars[2]);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> numbers = {
      {0.1 + 0.2, 0, 1.0 / 3.0}, {-1e-300, 0, nan}, {nan, 0, 6.02214076e23}};
  const std::vector<std::vector<std::string>> texts = {
      {"", "007", ""}, {"", "a,\"b\"", ""}, {"", "", ""}};

  table_writer w;
  ASSERT_EQ(w.begin(dir_, "Out1", vars), "");
  for (size_t r = 0; r < 3; ++r) ASSERT_EQ(w.write_row(numbers[r], texts[r]), "");
  ASSERT_EQ(w.finish(), "");
  ASSERT_EQ(w.commit(), "");
  EXPECT_EQ(files(), (std::vector<std::string>{"out1.csv", "out1.meta.csv"}));

  table t;
  ASSERT_EQ(load_table(dir_, "OUT1", t), "");
  ASSERT_EQ(t.observations, 3);
  ASSERT_EQ(t.variables.size(), 3u);
  EXPECT_EQ(t.variables[0].label, vars[0].label);
  EXPECT_EQ(format_text_of(t.variables[0]), "BEST12.");
  EXPECT_EQ(format_text_of(t.variables[2]), "8.6");
  // "007" stays character because the sidecar says so.
  EXPECT_EQ(t.variables[1].type, 2);
  EXPECT_EQ(t.variables[1].length, 12);
  EXPECT_EQ(t.texts[1][0], "007");
  EXPECT_EQ(t.texts[1][1], "a,\"b\"");
  for (size_t r = 0; r < 3; ++r)
    for (size_t j : {0u, 2u}) {
      const double want = numbers[r][j], got = t.numbers[j][r];
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got));
      else
        EXPECT_EQ(got, want) << r << "," << j;  // bit-for-bit, not to a tolerance
    }
}

TEST_F(HostDataSet, OutputAppearsOnlyOnCommit) {
  std::vector<variable_info> vars(1);
  vars[0].name = "A";
  write("res.csv", "A\n99\n");
  {
    table_writer w;
    ASSERT_EQ(w.begin(dir_, "res", vars), "");
    ASSERT_EQ(w.write_row({1.0}, {""}), "");
    ASSERT_EQ(w.finish(), "");
    // Until the commit the old data set is intact and the new one is a hidden temporary.
    table t;
    ASSERT_EQ(load_table(dir_, "res", t), "");
    EXPECT_EQ(t.numbers[0][0], 99);
    EXPECT_EQ(files().size(), 3u);
    // Destroyed without commit: the temporaries go, the old data set stays.
  }
  EXPECT_EQ(files(), std::vector<std::string>{"res.csv"});
  table_writer w;
  ASSERT_EQ(w.begin(dir_, "res", vars), "");
  ASSERT_EQ(w.write_row({2.0}, {""}), "");
  ASSERT_EQ(w.finish(), "");
  ASSERT_EQ(w.commit(), "");
  table t;
  ASSERT_EQ(load_table(dir_, "res", t), "");
  EXPECT_EQ(t.numbers[0][0], 2);
  EXPECT_EQ(w.begin(dir_, "../res", vars), "'../res' is not a valid data set name");
}

TEST_F(HostDataSet, TypesInferredWithoutSidecarAndFaultsReported) {
  write("plain.csv", "id,score,city\n1,.,Oslo\n2,,\"Rio, RJ\"\n3,-2.5e3,\n");
  table t;
  ASSERT_EQ(load_table(dir_, "plain", t), "");
  EXPECT_EQ(t.variables[0].type, 1);
  EXPECT_EQ(t.variables[1].type, 1);
  EXPECT_TRUE(std::isnan(t.numbers[1][0]));
  EXPECT_TRUE(std::isnan(t.numbers[1][1]));
  EXPECT_EQ(t.numbers[1][2], -2500);
  EXPECT_EQ(t.variables[2].type, 2);
  EXPECT_EQ(t.variables[2].length, 7);

  write("blank.csv", "a,b\n1,2\n\n\n");
  ASSERT_EQ(load_table(dir_, "blank", t), "");
  EXPECT_EQ(t.observations, 1);
  write("ragged.csv", "a,b\n1\n");
  EXPECT_EQ(load_table(dir_, "ragged", t), "ragged.csv row 2: 1 fields where the header has 2");
  write("dup.csv", "a,A\n1,2\n");
  EXPECT_EQ(load_table(dir_, "dup", t), "dup.csv: variable A appears twice");
  write("badname.csv", "a,b c\n1,2\n");
  EXPECT_EQ(load_table(dir_, "badname", t), "badname.csv: 'b c' is not a valid variable name");
  write("typed.csv", "a\nxyz\n");
  write("typed.meta.csv", "name,type,length,label,format\na,numeric,8,,\n");
  EXPECT_EQ(load_table(dir_, "typed", t), "typed.csv row 2: the value of a is not a number");
  write("typed.meta.csv", "name,type,length,label,format\nb,numeric,8,,\n");
  EXPECT_EQ(load_table(dir_, "typed", t), "typed.meta.csv row 2: names b where the data set has a");
  EXPECT_NE(load_table(dir_, "missing", t).find("does not exist"), std::string::npos);
}

}  // namespace
