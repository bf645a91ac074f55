#include "host/dataset.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <random>
#include <thread>

#include "tests/host/test_dir.h"

namespace {

using namespace zoq::host;
using zoq::host::testing::read_text_file;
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

// A name is refused as a repeat exactly when same_name matches it with one seen before.
TEST(HostNames, NameSetRefusesARepeatInAnyCase) {
  const std::vector<std::string> names = {"X1", "x1", "Item_10", "ITEM_10", "item_1", "_a", "_A", "b"};
  for (size_t j = 0; j < names.size(); ++j) {
    name_set set;
    for (size_t k = 0; k < j; ++k) set.insert(names[k]);
    bool repeat = false;
    for (size_t k = 0; k < j; ++k) repeat = repeat || same_name(names[k], names[j]);
    EXPECT_EQ(set.insert(names[j]), !repeat) << names[j];
  }
  // The last of many distinct names is still compared with the first.
  name_set many;
  for (int k = 0; k < 30000; ++k) ASSERT_TRUE(many.insert("V" + std::to_string(k)));
  EXPECT_FALSE(many.insert("v0"));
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
  EXPECT_EQ(load_table(dir_, "ragged", t), "ragged.csv, observation 1: 1 fields where the header has 2");
  write("dup.csv", "a,A\n1,2\n");
  EXPECT_EQ(load_table(dir_, "dup", t), "dup.csv: variable A appears twice");
  write("badname.csv", "a,b c\n1,2\n");
  EXPECT_EQ(load_table(dir_, "badname", t), "badname.csv: 'b c' is not a valid variable name");
  write("typed.csv", "a\nxyz\n");
  write("typed.meta.csv", "name,type,length,label,format\na,numeric,8,,\n");
  EXPECT_EQ(load_table(dir_, "typed", t), "typed.csv, observation 1: the value 'xyz' of variable a is not a number");
  write("typed.meta.csv", "name,type,length,label,format\nb,numeric,8,,\n");
  EXPECT_EQ(load_table(dir_, "typed", t), "typed.meta.csv, variable 1: names b where the data set has a");
  EXPECT_NE(load_table(dir_, "missing", t).find("does not exist"), std::string::npos);
}

// Cells of every kind, read without a sidecar and with one: what each becomes, or the error
// naming file, observation, variable and text.
TEST_F(HostDataSet, CellsThatAreNoFiniteNumberAreRefusedWhereTheyStand) {
  struct cell_case {
    const char* cell;
    const char* error;  // empty: reads as `value`; "text": no number
    double value;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const cell_case cases[] = {
      {"2.5", "", 2.5},
      {" +7 ", "", 7},
      {".", "", nan},
      {"", "", nan},
      {"1e-400", "", 0},  // below the smallest subnormal: the nearest double
      {"-1e-400", "", -0.0},
      {"4e-320", "", 4e-320},
      {"1e400", "c.csv, observation 2: the value '1e400' of variable q is not a finite number", 0},
      {"-1e400", "c.csv, observation 2: the value '-1e400' of variable q is not a finite number", 0},
      {"inf", "c.csv, observation 2: the value 'inf' of variable q is not a finite number", 0},
      {"-Infinity", "c.csv, observation 2: the value '-Infinity' of variable q is not a finite number", 0},
      {"nan", "c.csv, observation 2: the value 'nan' of variable q is not a finite number", 0},
      // One sign at most, and nothing between it and the digits.
      {"+-1", "text", 0},
      {"++1", "text", 0},
      {"-+1", "text", 0},
      {"--1", "text", 0},
      {"+-inf", "text", 0},
      {"+ 1", "text", 0},
      {"+", "text", 0},
  };
  for (const bool sidecar : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.cell) + (sidecar ? " with a sidecar" : ""));
      write("c.csv", std::string("id,q\n1,3\n2,") + k.cell + "\n3,4\n");
      if (sidecar) write("c.meta.csv", "name,type,length,label,format\nid,numeric,8,,\nq,numeric,8,,\n");
      else fs::remove(dir_ / "c.meta.csv");
      table t;
      if (std::string(k.error) == "text") {
        // With a sidecar a text is an error at its observation; without, the column is character.
        ASSERT_EQ(load_table(dir_, "c", t),
                  sidecar ? "c.csv, observation 2: the value '" + std::string(k.cell) +
                                "' of variable q is not a number"
                          : "");
        if (!sidecar) {
          EXPECT_EQ(t.variables[1].type, 2);
        }
        continue;
      }
      ASSERT_EQ(load_table(dir_, "c", t), k.error);
      if (*k.error != 0) continue;
      ASSERT_EQ(t.variables[1].type, 1);
      ASSERT_EQ(t.numbers[1].size(), 3u);
      if (std::isnan(k.value)) {
        EXPECT_TRUE(std::isnan(t.numbers[1][1]));
      } else {
        EXPECT_EQ(t.numbers[1][1], k.value);
        EXPECT_EQ(std::signbit(t.numbers[1][1]), std::signbit(k.value));
      }
    }
  }
  // With a sidecar saying numeric, text is an error at its row; without one the column becomes
  // character and remembers which cell made it so, for the statement that needs a number.
  write("c.csv", "id,q\n1,3\n2,n/a\n3,inf\n");
  write("c.meta.csv", "name,type,length,label,format\nid,numeric,8,,\nq,numeric,8,,\n");
  table t;
  EXPECT_EQ(load_table(dir_, "c", t), "c.csv, observation 2: the value 'n/a' of variable q is not a number");
  write("d.csv", "q\n\"two\nlines\"\n");
  write("d.meta.csv", "name,type,length,label,format\nq,numeric,8,,\n");
  EXPECT_EQ(load_table(dir_, "d", t), "d.csv, observation 1: the value 'two?lines' of variable q is not a number");
  fs::remove(dir_ / "c.meta.csv");
  ASSERT_EQ(load_table(dir_, "c", t), "");
  EXPECT_EQ(t.variables[1].type, 2);
  EXPECT_EQ(t.variables[1].text_observation, 2);
  EXPECT_EQ(t.variables[1].text_found, "n/a");
  EXPECT_EQ(t.texts[1], (std::vector<std::string>{"3", "n/a", "inf"}));
  // A column of names only is character with nothing to point at.
  write("c.csv", "id,q\n1,Ann\n2,Bo\n");
  ASSERT_EQ(load_table(dir_, "c", t), "");
  EXPECT_EQ(t.variables[1].text_observation, 0);
}

// The streaming reader against the whole-text parser on a file of several read blocks whose
// quoted fields span block ends, with a column that turns character far into the file.
TEST_F(HostDataSet, StreamedFileReadsAsTheWholeText) {
  std::mt19937 rng(17);
  std::string text = "id,x,note,late\n";
  const int n = 60000;
  for (int r = 0; r < n; ++r) {
    text += std::to_string(r) + "," + std::to_string(static_cast<double>(rng() % 100000) / 7.0) + ",";
    if (r % 97 == 0) text += "\"a, \"\"quoted\"\"\nline " + std::to_string(r) + "\"";
    else text += "n" + std::to_string(rng() % 1000);
    text += "," + std::string(r == n - 5 ? "late text" : std::to_string(r % 3)) + (r % 2 ? "\r\n" : "\n");
  }
  ASSERT_GT(text.size(), size_t{1} << 20);  // more than one read block
  write("big.csv", text);
  std::vector<std::vector<std::string>> rows;
  ASSERT_EQ(parse_csv(text, rows), "");
  table t;
  ASSERT_EQ(load_table(dir_, "big", t), "");
  ASSERT_EQ(t.observations, n);
  EXPECT_EQ(t.variables[1].type, 1);
  EXPECT_EQ(t.variables[2].type, 2);
  EXPECT_EQ(t.variables[3].type, 2);
  EXPECT_EQ(t.variables[3].text_observation, n - 5 + 1);
  for (int r = 0; r < n; ++r) {
    ASSERT_EQ(t.numbers[0][r], r);
    ASSERT_EQ(t.numbers[1][r], std::stod(rows[r + 1][1])) << r;
    ASSERT_EQ(t.texts[2][r], rows[r + 1][2]) << r;
    ASSERT_EQ(t.texts[3][r], rows[r + 1][3]) << r;
  }
  // Typed columns only: no cell is held as text beyond the character columns.
  EXPECT_LE(t.numbers[0].capacity(), static_cast<size_t>(n + n / 8));
  EXPECT_TRUE(t.texts[0].empty() && t.texts[1].empty());
}

// Storage follows the records read: 20 rows of 2,002 variables followed by 3,000,000 blank
// lines (ignored at the end of a file), or with 600,000 line breaks in quoted cells, read under
// an address-space limit far below the 6 GB or 1.2 GB that a row per line break would reserve.
TEST_F(HostDataSet, StorageFollowsTheRecordsNotTheLineBreaks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const int nv = 2002;
  std::string head = "U1";
  for (int j = 1; j < nv; ++j) head += ",V" + std::to_string(j);
  std::string rows;
  for (int r = 0; r < 20; ++r) {
    rows += std::to_string(1 + r % 2);
    for (int j = 1; j < nv; ++j) rows += ",1";
    rows += '\n';
  }
  const std::string breaks(3000000, '\n');
  write("padded.csv", head + "\n" + rows + breaks);
  // The quoted cell makes its column character: the file is read twice.
  const std::string cell(30000, '\n');  // a cell holds at most 32767 bytes
  std::string quoted = head + ",NOTE\n";
  for (size_t at = 0, r = 0; r < 20; ++r) {
    const size_t nl = rows.find('\n', at);
    quoted += rows.substr(at, nl - at) + ",\"" + cell + "\"\n";
    at = nl + 1;
  }
  write("quoted.csv", quoted);
  const pid_t child = ::fork();
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                         (rlim_t{1} << 29);
    const struct rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    try {
      table a, b;
      const bool ok = load_table(dir_, "padded", a).empty() && a.observations == 20 &&
                      a.variables.size() == nv && a.numbers[0][1] == 2 &&
                      load_table(dir_, "quoted", b).empty() && b.observations == 20 &&
                      b.variables[nv].type == 2 && b.texts[nv][19] == cell;
      ::_exit(ok ? 0 : 1);
    } catch (...) {
      ::_exit(2);  // out of memory
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read wrong, 2: out of memory, 3: no limit";
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A column keeps the narrowest width its values allow and gives every value back bit for bit,
// whatever width later values force on it.
TEST(HostColumn, NarrowestWidthThatHoldsEveryValueKeepsTheBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value;
    size_t width;  // of the column after the value
  } steps[] = {
      {3, 1},          {nan, 1},         {-127, 1},        {127, 1},
      {-128, 2},       {32767, 2},       {-32767, 2},      {32768, 4},
      {-2147483647.0, 4}, {2147483647.0, 4}, {0, 4},        {-0.0, 8},
      {0.5, 8},        {4.9e-324, 8},
  };
  numeric_column c;
  std::vector<double> stored;
  for (const auto& s : steps) {
    c.push_back(s.value);
    stored.push_back(s.value);
    EXPECT_EQ(c.width(), s.width) << s.value;
  }
  ASSERT_EQ(c.size(), stored.size());
  size_t r = 0;
  for (double got : c) EXPECT_TRUE(same_bits(got, stored[r++])) << r;

  // Each value that fits no integer width (the integers' missing marks among them, and a NaN
  // that is not the missing value) makes the column doubles.
  double other_nan;
  const uint64_t bits = 0xFFF8000000000001ULL;
  std::memcpy(&other_nan, &bits, sizeof bits);
  for (double wide : {-128.0 * 256 * 256 * 256, 2147483648.0, 1e300, 2.5, other_nan}) {
    numeric_column w;
    const double values[] = {1, nan, -5, wide, 7};
    for (double v : values) w.push_back(v);
    EXPECT_EQ(w.width(), 8u) << wide;
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(same_bits(w[i], values[i])) << wide << " " << i;
  }
}

// Short runs of digits and empty cells are read without the general number parser: each cell
// must still read as strtod reads it (empty and "." as missing), in the width its value needs.
TEST_F(HostDataSet, PlainDigitsAndEmptyCellsReadAsTheNumbersTheyWrite) {
  const struct {
    const char* cell;
    size_t width;  // of a column of this cell alone
  } cells[] = {
      {"7", 1},         {"007", 1},        {"0", 1},          {"", 1},       {".", 1},
      {"127", 1},       {"128", 2},        {"32767", 2},      {"32768", 4},  {"999999999", 4},
      {"1000000000", 4}, {"2147483648", 8}, {"-3", 1},        {"+5", 1},     {" 12 ", 1},
      {"5.0", 1},       {"0.5", 8},        {"1e3", 2},        {"-0", 8},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.cell);
    write("one.csv", std::string("v\n") + c.cell + "\n");
    table t;
    ASSERT_EQ(load_table(dir_, "one", t), "");
    ASSERT_EQ(t.observations, 1);
    const std::string text = c.cell;
    const bool missing = text.empty() || text == ".";
    const double expected =
        missing ? std::numeric_limits<double>::quiet_NaN() : std::strtod(c.cell, nullptr);
    EXPECT_TRUE(same_bits(t.numbers[0][0], expected));
    EXPECT_EQ(t.numbers[0].width(), c.width);
  }
}

TEST(HostCsv, NumbersRoundTripAndWholeOnesKeepTheirDigits) {
  const struct {
    double value;
    const char* text;
  } written[] = {{100000, "100000"}, {200000, "200000"}, {-3, "-3"}, {0, "0"}, {-0.0, "-0"},
                 {9007199254740992.0, "9007199254740992"}, {-9007199254740992.0, "-9007199254740992"},
                 {0.1, "0.1"}, {1e-5, "1e-05"}, {18014398509481984.0, "18014398509481984"},
                 {1e300, "1e+300"}, {2.5, "2.5"}};
  for (const auto& w : written) EXPECT_EQ(number_text(w.value), w.text) << w.text;
  std::mt19937_64 rng(5);
  for (int k = 0; k < 20000; ++k) {
    double x;
    const uint64_t bits = rng();
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    if (k % 2) x = std::round(std::ldexp(x, -std::ilogb(x) + static_cast<int>(rng() % 54)));
    const std::string s = number_text(x);
    const double back = std::strtod(s.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << s;
  }
}

// Two writers replace one data set, with 6 and with 28 variables, while a reader reads it: the
// reader must always find a CSV and a sidecar of the same write, with every cell telling which.
TEST_F(HostDataSet, ConcurrentWritersNeverLeaveAMismatchedPair) {
  // In memory when the machine offers it: the 600 commits' flushes to disk would take most of
  // the time and test nothing more.
  if (fs::is_directory("/dev/shm")) {
    fs::remove_all(dir_);
    dir_ = fs::path("/dev/shm") / dir_.filename();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  const auto write_set = [&](int nvars, std::string* error) {
    std::vector<variable_info> vars(static_cast<size_t>(nvars));
    for (int j = 0; j < nvars; ++j) {
      vars[j].name = "v" + std::to_string(j);
      vars[j].type = j == 0 ? 2 : 1;
      vars[j].length = 4;
    }
    std::vector<double> numbers(static_cast<size_t>(nvars), nvars);
    const std::vector<std::string> texts(static_cast<size_t>(nvars), std::to_string(nvars));
    table_writer w;
    std::string e = w.begin(dir_, "X", vars);
    for (int r = 0; r < 200 && e.empty(); ++r) e = w.write_row(numbers, texts);
    if (e.empty()) e = w.finish();
    if (e.empty()) e = w.commit();
    if (!e.empty() && error->empty()) *error = e;
  };
  std::string e0, e1;
  write_set(6, &e0);
  ASSERT_EQ(e0, "");
  std::atomic<int> running{2};
  std::mutex faults_mutex;
  std::vector<std::string> faults;
  std::atomic<int> reads{0};
  const auto reader = [&] {
    while (running.load() > 0 || reads.load() < 2) {
      table t;
      const std::string e = load_table(dir_, "x", t);
      ++reads;
      std::lock_guard<std::mutex> hold(faults_mutex);
      if (!e.empty()) {
        faults.push_back(e);
        continue;
      }
      const size_t nv = t.variables.size();
      bool ok = (nv == 6 || nv == 28) && t.variables[0].type == 2 && t.observations == 200;
      for (size_t j = 1; ok && j < nv; ++j)
        for (double x : t.numbers[j]) ok = ok && x == static_cast<double>(nv);
      for (const auto& s : t.texts[0]) ok = ok && s == std::to_string(nv);
      if (!ok) faults.push_back("mixed contents with " + std::to_string(nv) + " variables");
    }
  };
  // Two readers: each sees a torn pair only in a short window, so two find one more surely.
  std::thread reader1(reader), reader2(reader);
  std::thread a([&] {
    for (int k = 0; k < 300; ++k) write_set(6, &e0);
    --running;
  });
  std::thread b([&] {
    for (int k = 0; k < 300; ++k) write_set(28, &e1);
    --running;
  });
  a.join();
  b.join();
  reader1.join();
  reader2.join();
  EXPECT_EQ(e0, "");
  EXPECT_EQ(e1, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(faults.empty()) << faults.size() << " bad reads, first: " << faults.front();
  EXPECT_EQ(files(), (std::vector<std::string>{"x.csv", "x.meta.csv"}));
}

namespace fault {
int calls = 0;
int fail_at = 0;         // this call of rename fails
bool die = false;        // ...or ends the process, as a crash between the renames would
bool die_after = false;  // ...or ends it once the rename is made
int failing_rename(const char* from, const char* to) {
  if (++calls == fail_at) {
    if (die_after) {
      std::rename(from, to);
      ::_exit(9);
    }
    if (die) ::_exit(9);
    errno = EIO;
    return -1;
  }
  return std::rename(from, to);
}
int read_only_rename(const char*, const char*) {
  errno = EROFS;
  return -1;
}
}  // namespace fault

// Commits made to fail (or crash) at each of their renames: the data sets they would have
// replaced still read as before, and nothing of the commit is left behind.
TEST_F(HostDataSet, FailedOrCutCommitLeavesThePreviousDataSetsReadable) {
  const auto make = [&](const std::string& name, int nvars, double value, table_writer& w) {
    std::vector<variable_info> vars(static_cast<size_t>(nvars));
    for (int j = 0; j < nvars; ++j) vars[j].name = "c" + std::to_string(j);
    ASSERT_EQ(w.begin(dir_, name, vars), "");
    ASSERT_EQ(w.write_row(std::vector<double>(vars.size(), value), {}), "");
    ASSERT_EQ(w.finish(), "");
  };
  const auto expect_old = [&] {
    for (const char* name : {"a", "b"}) {
      table t;
      ASSERT_EQ(load_table(dir_, name, t), "") << name;
      EXPECT_EQ(t.variables.size(), 2u) << name;
      EXPECT_EQ(t.numbers[0][0], 1) << name;
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
  };
  {
    table_writer a, b;
    make("a", 2, 1, a);
    make("b", 2, 1, b);
    ASSERT_EQ(commit_together({&a, &b}), "");
    EXPECT_FALSE(a.replaced());
  }
  set_commit_rename(fault::failing_rename);
  // Renames in order: a's sidecar, a's CSV, b's sidecar, b's CSV.
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    fault::calls = 0;
    fault::fail_at = step;
    fault::die = false;
    {
      table_writer a, b;
      make("a", 5, 2, a);
      make("b", 7, 2, b);
      // The error names the data set's file, not the hidden temporary one.
      const char* files[] = {"a.meta.csv", "a.csv", "b.meta.csv", "b.csv"};
      EXPECT_EQ(commit_together({&a, &b}),
                "cannot replace " + std::string(files[step - 1]) + ": " + std::strerror(EIO));
    }
    expect_old();
    // A crash at the same point: the next reader of the directory rolls the commit back.
    fault::die = true;
    fault::calls = 0;
    const pid_t child = ::fork();
    if (child == 0) {
      table_writer a, b;
      make("a", 5, 2, a);
      make("b", 7, 2, b);
      commit_together({&a, &b});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    table t;
    ASSERT_EQ(load_table(dir_, "b", t), "");
    // The dead run's temporaries stay until a sweep, which takes only what predates it.
    EXPECT_GT(files().size(), 4u);
    EXPECT_GT(sweep_stale_temporaries(dir_, fs::file_time_type::clock::now() + std::chrono::seconds(1)), 0);
    expect_old();
  }
  set_commit_rename(nullptr);
  table_writer a;
  make("a", 3, 4, a);
  ASSERT_EQ(a.commit(), "");
  EXPECT_TRUE(a.replaced());
  table t;
  ASSERT_EQ(load_table(dir_, "a", t), "");
  EXPECT_EQ(t.numbers[2][0], 4);
}

// Writers of data sets of `nvars` variables c0, c1, ..., one row of `value`.
class HostCommit : public HostDataSet {
 protected:
  void TearDown() override {
    set_commit_rename(nullptr);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    HostDataSet::TearDown();
  }
  void make(const std::string& name, int nvars, double value, table_writer& w) {
    std::vector<variable_info> vars(static_cast<size_t>(nvars));
    for (int j = 0; j < nvars; ++j) vars[j].name = "c" + std::to_string(j);
    ASSERT_EQ(w.begin(dir_, name, vars), "");
    ASSERT_EQ(w.write_row(std::vector<double>(vars.size(), value), {}), "");
    ASSERT_EQ(w.finish(), "");
  }
  void write_set(const std::string& name, int nvars, double value) {
    table_writer w;
    make(name, nvars, value, w);
    ASSERT_EQ(w.commit(), "");
  }
  // A child process commits A (3 variables) and B (5 variables), all of value 2, and is killed
  // at rename `at` of the commit (after it when `after`).
  void cut_commit(int at, bool after) {
    fault::calls = 0;
    fault::fail_at = at;
    fault::die = !after;
    fault::die_after = after;
    set_commit_rename(fault::failing_rename);
    const pid_t child = ::fork();
    if (child == 0) {
      table_writer a, b;
      make("a", 3, 2, a);
      make("b", 5, 2, b);
      commit_together({&a, &b});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    set_commit_rename(nullptr);
    ASSERT_TRUE(fs::exists(dir_ / ".zhost-journal"));
  }
  // Variables and first value of a data set, or its error.
  std::string contents(const std::string& name) {
    table t;
    const std::string e = load_table(dir_, name, t);
    if (!e.empty()) return e;
    return std::to_string(t.variables.size()) + " x " + number_text(t.numbers[0][0]);
  }
  void sweep() { sweep_stale_temporaries(dir_, fs::file_time_type::clock::now() + std::chrono::seconds(1)); }
};

// A commit cut short, and then a file written by the user at a name the commit was making: the
// roll-back undoes only what the commit did, leaves the user's data set as it stands, and the
// log says which data sets went back and which stayed.
TEST_F(HostCommit, RollBackUndoesOnlyWhatTheCommitDid) {
  const std::string warning_for = "WARNING: The data set %s was written after an earlier run's "
                                  "commit of it was cut short; it is left as it stands.";
  const auto warning = [&](const char* name) {
    std::string w = warning_for;
    return w.replace(w.find("%s"), 2, name);
  };
  take_directory_notes();
  // Killed before its first rename; A did not exist, and the user saves their own a.csv.
  write_set("b", 2, 1);
  cut_commit(1, false);
  write("a.csv", "NAME,SCORE\nann,3\n");
  sweep();
  EXPECT_EQ(read_text_file(dir_ / "a.csv"), "NAME,SCORE\nann,3\n");
  EXPECT_EQ(contents("b"), "2 x 1");
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "b.csv", "b.meta.csv"}));
  EXPECT_EQ(take_directory_notes(),
            (std::vector<std::string>{
                "NOTE: An unfinished commit of an earlier run was rolled back: B is as it was before it.",
                warning("A")}));

  // Killed after its last rename: both new data sets stand; the user adds a row to b.csv.
  fs::remove(dir_ / "a.csv");
  cut_commit(4, true);
  EXPECT_EQ(read_text_file(dir_ / "b.csv"), "c0,c1,c2,c3,c4\n2,2,2,2,2\n");
  std::ofstream(dir_ / "b.csv", std::ios::app) << "7,7,7,7,7\n";
  EXPECT_EQ(contents("b"), "5 x 2");
  sweep();
  EXPECT_EQ(read_text_file(dir_ / "b.csv"), "c0,c1,c2,c3,c4\n2,2,2,2,2\n7,7,7,7,7\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"b.csv", "b.meta.csv"}));
  EXPECT_EQ(take_directory_notes(),
            (std::vector<std::string>{
                "NOTE: An unfinished commit of an earlier run was rolled back: A is as it was before it.",
                warning("B")}));
}

// A directory that cannot be written after a commit was cut between a data set's two renames:
// readers say so and read the data sets as they were before the commit, not the torn pair; the
// sweep keeps the backups that the journal names and no commit replaces the journal. Once the
// directory can be written again, the commit is rolled back. The directory is made read-only,
// and its renames fail as well, since permissions do not hold for a privileged user.
TEST_F(HostCommit, UnfinishedCommitInAReadOnlyDirectoryReadsAsBefore) {
  take_directory_notes();
  write_set("a", 2, 1);
  write_set("b", 2, 1);
  cut_commit(2, false);  // a.meta.csv is the new one, a.csv the old one
  fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  set_commit_rename(fault::read_only_rename);
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(contents("b"), "2 x 1");
  const std::vector<std::string> warned = {
      "WARNING: An unfinished commit of an earlier run cannot be rolled back (cannot restore "
      "a.meta.csv: " + std::string(std::strerror(EROFS)) + "); until it is, A, B read as they were "
      "before it and no step can write to the data directory."};
  EXPECT_EQ(take_directory_notes(), warned);
  const auto backups = [&] {
    int n = 0;
    for (const auto& f : files()) n += f.size() > 4 && f.compare(f.size() - 4, 4, ".old") == 0;
    return n;
  };
  ASSERT_EQ(backups(), 4);
  sweep();
  EXPECT_EQ(backups(), 4);
  fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
  {
    table_writer c;
    make("c", 1, 3, c);
    EXPECT_EQ(c.commit(), "an unfinished commit of an earlier run cannot be rolled back");
  }
  EXPECT_TRUE(fs::exists(dir_ / ".zhost-journal"));
  set_commit_rename(nullptr);
  EXPECT_EQ(contents("a"), "2 x 1");
  EXPECT_EQ(take_directory_notes(),
            (std::vector<std::string>{"NOTE: An unfinished commit of an earlier run was rolled "
                                      "back: A, B are as they were before it."}));
  sweep();
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
}

// The temporary files of a live writer stay, whoever sweeps: here the process whose id their
// names carry has ended, as a writer in another PID namespace or on another machine would look,
// and the child that inherited them, holding them, commits them after the sweep.
TEST_F(HostCommit, SweepKeepsTheFilesOfAWriterItCannotSee) {
  int ready[2], go[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t maker = ::fork();
  if (maker == 0) {
    table_writer w;
    make("x", 4, 6, w);
    if (::fork() != 0) ::_exit(0);
    char c = 0;
    if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
    c = w.commit().empty() ? 'y' : 'n';
    if (::write(result[1], &c, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_TRUE(::kill(maker, 0) != 0 && errno == ESRCH);
  EXPECT_EQ(files().size(), 2u);
  EXPECT_EQ(sweep_stale_temporaries(dir_, fs::file_time_type::clock::now() + std::chrono::seconds(1)), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(result[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  for (int fd : {ready[0], ready[1], go[0], go[1], result[0], result[1]}) ::close(fd);
  EXPECT_EQ(contents("x"), "4 x 6");
  EXPECT_EQ(files(), (std::vector<std::string>{"x.csv", "x.meta.csv"}));
}

namespace inside {
pthread_t worker;
int wake[2];
std::atomic<bool> interrupted{false};
bool sent = false;
// The first rename of the commit sends SIGTERM to an idle thread and goes on once that thread's
// handler has run.
int rename_after_signal(const char* from, const char* to) {
  if (!sent) {
    sent = true;
    ::pthread_kill(worker, SIGTERM);
    while (!interrupted.load()) std::this_thread::yield();
  }
  return std::rename(from, to);
}
}  // namespace inside

// SIGTERM taken by an idle thread of a team while a commit runs: the commit ends whole, then the
// signal ends the process.
TEST_F(HostCommit, SignalAtAnIdleThreadWaitsForTheCommitToEnd) {
  write_set("a", 2, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    remove_temporaries_on_signals();
    if (::pipe(inside::wake) != 0) ::_exit(1);
    std::vector<std::thread> team;
    for (int k = 0; k < 3; ++k)
      team.emplace_back([] {
        char c;
        while (::read(inside::wake[0], &c, 1) < 0 && errno == EINTR) inside::interrupted = true;
      });
    inside::worker = team[1].native_handle();
    table_writer a, b;
    make("a", 3, 2, a);
    make("b", 5, 2, b);
    set_commit_rename(inside::rename_after_signal);
    commit_together({&a, &b});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(files(), (std::vector<std::string>{"a.csv", "a.meta.csv", "b.csv", "b.meta.csv"}));
  EXPECT_EQ(contents("a"), "3 x 2");
  EXPECT_EQ(contents("b"), "5 x 2");
}

}  // namespace
