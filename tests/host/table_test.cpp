#include "host/table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/commit.h"
#include "host/csv.h"
#include "host/sidecar.h"
#include "tests/host/test_dir.h"
#include "tests/support/address_limit.h"

namespace {

using namespace zoq::host;
using zoq::host::testing::HostDataSet;
using zoq::host::testing::read_text_file;
namespace fs = std::filesystem;

// Runs `body` in a child process whose address space may grow by 512 MB: 0 when the body
// returns true, 1 when false, 2 when it runs out of memory, 3 when the limit cannot be set.
int exit_under_address_limit(const std::function<bool()>& body) {
  return zoq::testing_support::exit_under_address_limit(rlim_t{1} << 29, [&] {
    try {
      return body() ? 0 : 1;
    } catch (...) {
      return 2;
    }
  });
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
  ASSERT_EQ(w.begin(dir_, "Out1", vars).text(), "");
  for (size_t r = 0; r < 3; ++r) ASSERT_EQ(w.write_row(numbers[r], texts[r]).text(), "");
  ASSERT_EQ(w.finish().text(), "");
  ASSERT_EQ(w.commit().text(), "");
  EXPECT_EQ(files(), (std::vector<std::string>{"out1.csv", "out1.meta.csv"}));

  table t;
  ASSERT_EQ(load_table(dir_, "OUT1", t).text(), "");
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


TEST_F(HostDataSet, TypesInferredWithoutSidecarAndFaultsReported) {
  write("plain.csv", "id,score,city\n1,.,Oslo\n2,,\"Rio, RJ\"\n3,-2.5e3,\n");
  table t;
  ASSERT_EQ(load_table(dir_, "plain", t).text(), "");
  EXPECT_EQ(t.variables[0].type, 1);
  EXPECT_EQ(t.variables[1].type, 1);
  EXPECT_TRUE(std::isnan(t.numbers[1][0]));
  EXPECT_TRUE(std::isnan(t.numbers[1][1]));
  EXPECT_EQ(t.numbers[1][2], -2500);
  EXPECT_EQ(t.variables[2].type, 2);
  EXPECT_EQ(t.variables[2].length, 7);

  write("blank.csv", "a,b\n1,2\n\n\n");
  ASSERT_EQ(load_table(dir_, "blank", t).text(), "");
  EXPECT_EQ(t.observations, 1);
  write("ragged.csv", "a,b\n1\n");
  EXPECT_EQ(load_table(dir_, "ragged", t).text(), "ragged.csv, observation 1: 1 fields where the header has 2");
  write("dup.csv", "a,A\n1,2\n");
  EXPECT_EQ(load_table(dir_, "dup", t).text(), "dup.csv: variable A appears twice");
  write("badname.csv", "a,b c\n1,2\n");
  EXPECT_EQ(load_table(dir_, "badname", t).text(), "badname.csv: 'b c' is not a valid variable name");
  write("typed.csv", "a\nxyz\n");
  write("typed.meta.csv", "name,type,length,label,format\na,numeric,8,,\n");
  EXPECT_EQ(load_table(dir_, "typed", t).text(), "typed.csv, observation 1: the value 'xyz' of variable a is not a number");
  write("typed.meta.csv", "name,type,length,label,format\nb,numeric,8,,\n");
  EXPECT_EQ(load_table(dir_, "typed", t).text(),
            "typed.meta.csv, variable 1: names b where the data set has a; it does not fit "
            "typed.csv as it stands: delete typed.meta.csv (the types are then read from the "
            "values) or rewrite it for the variables of typed.csv");
  EXPECT_NE(load_table(dir_, "missing", t).text().find("does not exist"), std::string::npos);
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
        ASSERT_EQ(load_table(dir_, "c", t).text(),
                  sidecar ? "c.csv, observation 2: the value '" + std::string(k.cell) +
                                "' of variable q is not a number"
                          : "");
        if (!sidecar) {
          EXPECT_EQ(t.variables[1].type, 2);
        }
        continue;
      }
      ASSERT_EQ(load_table(dir_, "c", t).text(), k.error);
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
  EXPECT_EQ(load_table(dir_, "c", t).text(), "c.csv, observation 2: the value 'n/a' of variable q is not a number");
  write("d.csv", "q\n\"two\nlines\"\n");
  write("d.meta.csv", "name,type,length,label,format\nq,numeric,8,,\n");
  EXPECT_EQ(load_table(dir_, "d", t).text(), "d.csv, observation 1: the value 'two?lines' of variable q is not a number");
  fs::remove(dir_ / "c.meta.csv");
  ASSERT_EQ(load_table(dir_, "c", t).text(), "");
  EXPECT_EQ(t.variables[1].type, 2);
  EXPECT_EQ(t.variables[1].text_observation, 2);
  EXPECT_EQ(t.variables[1].text_found, "n/a");
  EXPECT_EQ(t.texts[1], (std::vector<std::string>{"3", "n/a", "inf"}));
  // A column of names only is character with nothing to point at, and so is one of names after
  // empty cells only, read among thousands of one-digit answers; a number among them gives it the
  // name to point at.
  write("c.csv", "id,q\n1,Ann\n2,Bo\n");
  ASSERT_EQ(load_table(dir_, "c", t).text(), "");
  EXPECT_EQ(t.variables[1].text_observation, 0);
  for (const int number_at : {-1, 0, 1234, 2999}) {
    std::string text = "a,q,b\n";
    for (int r = 0; r < 3000; ++r)
      text += std::to_string(r % 10) + (r == number_at ? ",7," : ",,") + std::to_string(r % 7) + "\n";
    write("c.csv", text + "1,Ann,2\n");
    ASSERT_EQ(load_table(dir_, "c", t).text(), "");
    EXPECT_EQ(t.variables[1].type, 2);
    EXPECT_EQ(t.variables[1].text_observation, number_at < 0 ? 0 : 3001) << number_at;
  }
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
  ASSERT_EQ(parse_csv(text, rows).text(), "");
  table t;
  ASSERT_EQ(load_table(dir_, "big", t).text(), "");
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

// A file of numbers, most records plain digits or empty cells and every 50th of another kind
// (quoted, CRLF, a sign, a point, a leading zero, spaces, "."), over more than one read block, reads
// as the whole text parsed cell by cell; its last column turns character near the end and gives
// back every cell as written. A record of another count after plain ones is named by its number.
TEST_F(HostDataSet, PlainRecordsReadAsTheCellsTheyHold) {
  std::mt19937 rng(5);
  std::string text = "a,b,c\n";
  const int n = 150000;
  const auto plain = [&] { return rng() % 10 == 0 ? std::string() : std::to_string(rng() % 1000); };
  for (int r = 0; r < n; ++r) {
    switch (r % 50) {
      case 7: text += "\"12\"," + plain() + ",4\r\n"; break;
      case 13: text += "007,-5,1.50\n"; break;
      case 21: text += " 4,+3,.\n"; break;
      default: text += plain() + "," + plain() + "," + (r == n - 3 ? "late" : plain()) + "\n";
    }
  }
  text += "\n\n";
  ASSERT_GT(text.size(), size_t{1} << 20);
  write("plain.csv", text);
  std::vector<std::vector<std::string>> rows;
  ASSERT_EQ(parse_csv(text, rows).text(), "");
  table t;
  ASSERT_EQ(load_table(dir_, "plain", t).text(), "");
  ASSERT_EQ(t.observations, n);
  ASSERT_EQ(t.variables[2].type, 2);
  EXPECT_EQ(t.variables[2].text_observation, n - 3 + 1);
  for (int r = 0; r < n; ++r) {
    for (int j = 0; j < 2; ++j) {
      const std::string& cell = rows[size_t(r) + 1][size_t(j)];
      if (cell.empty() || cell == ".") ASSERT_TRUE(std::isnan(t.numbers[size_t(j)][size_t(r)])) << r;
      else ASSERT_EQ(t.numbers[size_t(j)][size_t(r)], std::stod(cell)) << r << " " << j;
    }
    ASSERT_EQ(t.texts[2][size_t(r)], rows[size_t(r) + 1][2]) << r;
  }

  std::string ragged = "a,b\n";
  for (int r = 0; r < 5000; ++r) ragged += "1,2\n";
  write("ragged.csv", ragged + "1,2,3\n1,2\n");
  EXPECT_EQ(load_table(dir_, "ragged", t).text(),
            "ragged.csv, observation 5001: 3 fields where the header has 2");
}

// Decimals and signed numbers, which plain records hold too ("-0", "0.8950", eleven digits),
// read as the nearest double to their text, bit for bit, beside cells the general path reads
// (16 digits, "1.", ".5", "1e5"); the cells their values do not spell are kept, so that the
// column that turns character near the end gives back every cell as written.
TEST_F(HostDataSet, DecimalsOfPlainRecordsReadAsTheirText) {
  // Cells their values spell, and rarer ones they do not, which the column keeps within its
  // budget.
  const char* const spelled[] = {"-1.5205", "12345678901", "3", "", "0.1", "123456789012345"};
  const char* const kept[] = {"-0",  "0.8950", "00.5", "-007", "1234567890123456",
                              "1.",  ".5",     "1e5",  "99999999.9999999", "-0.000000000000001"};
  std::mt19937 rng(11);
  std::string text = "id,y,x\n";
  const int n = 20000;
  std::vector<std::string> written;
  for (int r = 0; r < n; ++r) {
    const std::string x = r == n - 2      ? "text"
                          : rng() % 20 == 0 ? kept[rng() % std::size(kept)]
                                            : spelled[rng() % std::size(spelled)];
    written.push_back(x);
    text += std::to_string(1000000 + r) + "," + (r % 3 == 0 ? "" : "2") + "," + x + "\n";
  }
  write("decimals.csv", text);
  table t;
  ASSERT_EQ(load_table(dir_, "decimals", t).text(), "");
  ASSERT_EQ(t.observations, n);
  ASSERT_EQ(t.variables[2].type, 2);
  for (int r = 0; r < n; ++r) {
    ASSERT_EQ(t.numbers[0][size_t(r)], 1000000 + r);
    ASSERT_EQ(t.texts[2][size_t(r)], written[size_t(r)]) << r;
  }
  // The same column kept numeric: each value the double strtod gives its text.
  text.replace(text.rfind("text"), 4, "7.25");
  written[n - 2] = "7.25";
  write("decimals.csv", text);
  ASSERT_EQ(load_table(dir_, "decimals", t).text(), "");
  ASSERT_EQ(t.variables[2].type, 1);
  for (int r = 0; r < n; ++r) {
    const std::string& cell = written[size_t(r)];
    const double x = t.numbers[2][size_t(r)];
    if (cell.empty()) {
      ASSERT_TRUE(std::isnan(x)) << r;
      continue;
    }
    const double want = std::strtod(cell.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&x, &want, sizeof x), 0) << cell;
  }
}

// Numbers of every shape a plain record holds (a sign, 1 to 9 digits before a point and none to
// 8 after it, zeros leading and trailing, whole numbers of 1 to 17 digits), in columns beside an
// identifier and one-digit answers, read as the double strtod gives their text, bit for bit; the
// column of them that turns character at its end gives every cell back as written.
TEST_F(HostDataSet, NumbersOfEveryShapeReadAsTheirText) {
  std::mt19937 rng(23);
  const auto digits = [&](size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    if (n > 1 && rng() % 4 != 0) d[0] = static_cast<char>('1' + rng() % 9);
    return d;
  };
  const auto number = [&]() -> std::string {
    switch (rng() % 8) {
      case 0: return "";
      case 1: case 2: return digits(1 + rng() % 17);
      default: {
        std::string x = (rng() % 3 == 0 ? "-" : "") + digits(1 + rng() % 9);
        const size_t places = rng() % 9;
        return places == 0 && rng() % 2 == 0 ? x : x + "." + digits(places);
      }
    }
  };
  const int n = 5000;
  std::vector<std::string> xs, ys;
  std::string text = "id,a,x,y\n";
  for (int r = 0; r < n; ++r) {
    xs.push_back(number());
    ys.push_back(r == n - 2 ? "text" : number());
    text += std::to_string(7 + r * 13) + "," + std::to_string(rng() % 4) + "," + xs.back() + "," +
            ys.back() + "\n";
  }
  write("shapes.csv", text);
  table t;
  ASSERT_EQ(load_table(dir_, "shapes", t).text(), "");
  ASSERT_EQ(t.observations, n);
  ASSERT_EQ(t.variables[2].type, 1);
  ASSERT_EQ(t.variables[3].type, 2);
  for (int r = 0; r < n; ++r) {
    const std::string& cell = xs[size_t(r)];
    const double x = t.numbers[2][size_t(r)];
    if (cell.empty()) {
      ASSERT_TRUE(std::isnan(x)) << r;
    } else {
      const double want = std::strtod(cell.c_str(), nullptr);
      ASSERT_EQ(std::memcmp(&x, &want, sizeof x), 0) << cell;
    }
    ASSERT_EQ(t.texts[3][size_t(r)], ys[size_t(r)]) << r;
  }
}

// Long runs of identifiers and of decimals, each broken now and then by a cell of another shape
// at any place in a batch of records (an empty cell, one digit, a leading zero, a number too long
// for a word, a sign, an exponent): every cell reads as the double strtod gives its text, before
// and after the break, and the column goes on to read the next run.
TEST_F(HostDataSet, RunsOfOneShapeBrokenByAnotherReadAsTheirText) {
  const char* const breaks[] = {"",  "5",  "0",  "007", "123456789012", "-4", "2.5",
                                "+6", "1e3", "0.10", "-0.0007", "12345678.1234567", "99"};
  std::mt19937 rng(31);
  const int n = 40000;
  std::vector<std::string> ids, xs;
  std::string text = "id,a,x\n";
  for (int r = 0; r < n; ++r) {
    ids.push_back(rng() % 200 == 0 ? breaks[rng() % std::size(breaks)]
                                   : std::to_string(1000000 + rng() % 9000000));
    char x[16];
    std::snprintf(x, sizeof x, "%.4f", (static_cast<double>(rng() % 40000) - 20000) / 1e4);
    xs.push_back(rng() % 200 == 0 ? breaks[rng() % std::size(breaks)] : x);
    text += ids.back() + "," + std::to_string(rng() % 3) + "," + xs.back() + "\n";
  }
  write("runs.csv", text);
  table t;
  ASSERT_EQ(load_table(dir_, "runs", t).text(), "");
  ASSERT_EQ(t.observations, n);
  for (const auto& [j, cells] : {std::pair{0, &ids}, std::pair{2, &xs}}) {
    ASSERT_EQ(t.variables[size_t(j)].type, 1);
    for (int r = 0; r < n; ++r) {
      const std::string& cell = (*cells)[size_t(r)];
      const double got = t.numbers[size_t(j)][size_t(r)];
      const double want = cell.empty() ? std::numeric_limits<double>::quiet_NaN()
                                       : std::strtod(cell.c_str(), nullptr);
      ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << j << " " << r << " " << cell;
    }
  }
}

namespace short_reads {
size_t most = 0;
ssize_t read(int fd, void* buf, size_t n) { return ::read(fd, buf, std::min(n, most)); }
}  // namespace short_reads

// The blocks after the header read ahead on a thread of their own, whole or cut short by the
// system at any size, read as the blocks read in turn: the same values, and the texts of a column
// that turns character near the end, which a second pass reads only where it reads the bytes of
// the first (their digests, taken on the thread, agree).
TEST_F(HostDataSet, BlocksReadAheadReadAsTheBlocksReadInTurn) {
  std::mt19937 rng(41);
  std::string text = "id,a,x,t\n";
  const int n = 150000;
  std::vector<std::string> ts;
  for (int r = 0; r < n; ++r) {
    ts.push_back(r == n - 5 ? "late" : std::to_string(rng() % 7));
    text += std::to_string(1000000 + r) + "," + std::to_string(rng() % 4) + "," +
            std::to_string(rng() % 1000) + "." + std::to_string(1 + rng() % 9) + "," + ts.back() +
            "\n";
  }
  ASSERT_GT(text.size(), size_t{2} << 20);
  write("ahead.csv", text);
  set_keep_cells(false);
  table want;
  ASSERT_EQ(load_table(dir_, "ahead", want).text(), "");
  ASSERT_EQ(want.texts[3], ts);
  set_read_ahead_from(0);
  for (const size_t most : {size_t{0}, size_t{1} << 20, size_t{65537}, size_t{4093}}) {
    SCOPED_TRACE(most);
    short_reads::most = most;
    set_data_read(most > 0 ? short_reads::read : nullptr);
    table got;
    ASSERT_EQ(load_table(dir_, "ahead", got).text(), "");
    ASSERT_EQ(got.observations, n);
    for (size_t j = 0; j < 3; ++j) {
      const numeric_column &a = got.numbers[j], &b = want.numbers[j];
      ASSERT_EQ(a.width(), b.width());
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * a.width()), 0) << j;
    }
    EXPECT_EQ(got.texts[3], ts);
  }
  set_data_read(nullptr);
  set_read_ahead_from(-1);
  set_keep_cells(true);
}

// Records of 4, 8 and 16 bytes with a cell of three digits, so that batches of them start inside
// a word of marks after whole records and their separators: each record reads once, in its place.
TEST_F(HostDataSet, RecordsThatFillWordsEvenlyReadOnceEach) {
  // A cell of three digits and nv - 1 of one: 2 nv + 2 bytes a record.
  for (const int nv : {1, 3, 7}) {
    SCOPED_TRACE(nv);
    std::string text;
    for (int j = 0; j < nv; ++j) text += (j > 0 ? ",v" : "v") + std::to_string(j);
    text += '\n';
    const int n = 9000;
    for (int r = 0; r < n; ++r) {
      text += std::to_string(100 + r % 900);
      for (int j = 1; j < nv; ++j) text += "," + std::to_string((r + j) % 10);
      text += '\n';
    }
    write("even.csv", text);
    table t;
    ASSERT_EQ(load_table(dir_, "even", t).text(), "");
    ASSERT_EQ(t.observations, n);
    for (int r = 0; r < n; ++r) {
      ASSERT_EQ(t.numbers[0][size_t(r)], 100 + r % 900) << r;
      for (int j = 1; j < nv; ++j) ASSERT_EQ(t.numbers[size_t(j)][size_t(r)], (r + j) % 10) << r;
    }
  }
}

// Records of one digit a cell, read eight bytes at a time, beside records that differ from them
// in a byte or two (a second digit, an empty cell, a line ended by a carriage return, and near
// the end ':' and '/' on either side of the digits and another separator, which make a column
// character), at widths that fill whole words and leave tails, over more than a batch of records
// (and, at ten answers, more than a read block), the last without a line break: every cell reads
// as the text parsed cell by cell gives it. A decimal between runs of such records widens its
// column before the next run stores into it.
TEST_F(HostDataSet, RecordsOfSingleDigitsReadAsTheirCells) {
  const char* const numbers[] = {"12", "", "0", "90"};
  const char* const texts[] = {":", "/", "5;6"};
  for (const int nv : {1, 3, 4, 5, 9, 10}) {
    SCOPED_TRACE(nv);
    std::mt19937 rng(static_cast<uint32_t>(nv));
    std::string text;
    for (int j = 0; j < nv; ++j) text += (j > 0 ? ",v" : "v") + std::to_string(j);
    text += '\n';
    // At ten, long runs of records of a digit a cell or none, across many marks and blocks.
    const bool runs = nv == 10;
    const int n = runs ? 60000 : 3000;
    for (int r = 0; r < n; ++r) {
      const int stray = r % (runs ? 4999 : 7) == 3 ? static_cast<int>(rng() % nv) : -1;
      for (int j = 0; j < nv; ++j) {
        if (j > 0) text += ',';
        if (j != stray) {
          if (!runs || rng() % 20 != 0) text += static_cast<char>('0' + rng() % 10);
        } else if (r < n - 50) {
          text += numbers[rng() % std::size(numbers)];
        } else {
          text += texts[rng() % 3];
        }
      }
      if (r + 1 < n) text += r % (runs ? 7919 : 11) == 5 ? "\r\n" : "\n";
    }
    write("digits.csv", text);
    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(parse_csv(text, rows).text(), "");
    table t;
    ASSERT_EQ(load_table(dir_, "digits", t).text(), "");
    ASSERT_EQ(t.observations, n);
    for (int r = 0; r < n; ++r)
      for (int j = 0; j < nv; ++j) {
        const std::string& cell = rows[size_t(r) + 1][size_t(j)];
        if (t.variables[size_t(j)].type == 2) {
          ASSERT_EQ(t.texts[size_t(j)][size_t(r)], cell) << r << " " << j;
        } else if (cell.empty()) {
          ASSERT_TRUE(std::isnan(t.numbers[size_t(j)][size_t(r)])) << r << " " << j;
        } else {
          ASSERT_EQ(t.numbers[size_t(j)][size_t(r)], std::stod(cell)) << r << " " << j;
        }
      }
    // A record of as many bytes whose second separator is another byte has a field fewer.
    std::string header = text.substr(0, text.find('\n') + 1), body;
    for (int r = 0; r < 300; ++r)
      for (int j = 0; j < nv; ++j) body += std::string(1, '1') + (j + 1 < nv ? ',' : '\n');
    std::string odd = body.substr(0, size_t(2 * nv));
    if (nv >= 3) odd[3] = ';';
    write("odd.csv", header + body + odd + body);
    EXPECT_EQ(load_table(dir_, "odd", t).text(),
              nv >= 3 ? "odd.csv, observation 301: " + std::to_string(nv - 1) +
                            " fields where the header has " + std::to_string(nv)
                      : std::string());
  }
  std::string widened = "a,b,c\n";
  for (int r = 0; r < 100; ++r) widened += "1,2,3\n";
  widened += "1,2.5,3\n";
  for (int r = 0; r < 500; ++r) widened += "4,5,6\n";
  write("widened.csv", widened);
  table t;
  ASSERT_EQ(load_table(dir_, "widened", t).text(), "");
  ASSERT_EQ(t.observations, 601);
  EXPECT_EQ(t.numbers[1][100], 2.5);
  for (const size_t r : {99, 101, 300, 600}) EXPECT_EQ(t.numbers[1][r], r < 100 ? 2 : 5) << r;
}

// A header of 300,000 variables over two records of one digit a cell, under an address-space
// limit of 512 MB: the records waiting for the columns hold a bounded count of cells, not 256
// records of every variable (some 2 GB).
TEST_F(HostDataSet, RecordsWaitingForTheColumnsHoldABoundedCountOfCells) {
#if defined(ZOQ_SANITIZE)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const int nv = 300000;
  std::string text = "V0";
  for (int j = 1; j < nv; ++j) text += ",V" + std::to_string(j);
  for (const char* digit : {"\n1", "\n2"}) {
    text += digit;
    for (int j = 1; j < nv; ++j) text += j == nv / 2 ? ",-0.25" : ",1";
  }
  write("broad.csv", text + "\n");
  EXPECT_EQ(exit_under_address_limit([&] {
              table t;
              return load_table(dir_, "broad", t).text().empty() && t.observations == 2 &&
                     t.variables.size() == nv && t.numbers[0][1] == 2 &&
                     t.numbers[nv / 2][0] == -0.25 && t.numbers[nv - 1][1] == 1;
            }),
            0)
      << "1: read wrong, 2: out of memory, 3: no limit";
}

// Storage follows the records read: 20 rows of 2,002 variables followed by 3,000,000 blank
// lines (ignored at the end of a file), or with 600,000 line breaks in quoted cells, read under
// an address-space limit far below the 6 GB or 1.2 GB that a row per line break would reserve.
TEST_F(HostDataSet, StorageFollowsTheRecordsNotTheLineBreaks) {
#if defined(ZOQ_SANITIZE)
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
  EXPECT_EQ(exit_under_address_limit([&] {
              table a, b;
              return load_table(dir_, "padded", a).text().empty() && a.observations == 20 &&
                     a.variables.size() == nv && a.numbers[0][1] == 2 &&
                     load_table(dir_, "quoted", b).text().empty() && b.observations == 20 &&
                     b.variables[nv].type == 2 && b.texts[nv][19] == cell;
            }),
            0)
      << "1: read wrong, 2: out of memory, 3: no limit";
}

// Storage follows what the bytes can hold: rows of 2,002 variables followed by 3,000,000
// one-byte ragged lines (6 GB of numbers, or 192 GB of texts, for a row per record), a record of
// 40,000,000 fields, a sidecar of 40,000,000 rows: each is refused for what it is, under an
// address-space limit far below what storing it would take.
TEST_F(HostDataSet, MalformedFilesAreRefusedWithoutStoringThem) {
#if defined(ZOQ_SANITIZE)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const int nv = 2002;
  std::string head = "U1", meta = "name,type,length,label,format\nU1,character,32,,\n";
  for (int j = 1; j < nv; ++j) {
    head += ",V" + std::to_string(j);
    meta += "V" + std::to_string(j) + ",character,32,,\n";
  }
  std::string rows;
  for (int r = 0; r < 20; ++r) {
    rows += std::to_string(1 + r % 2);
    for (int j = 1; j < nv; ++j) rows += ",1";
    rows += '\n';
  }
  std::string ragged = head + "\n" + rows;
  for (int r = 0; r < 3000000; ++r) ragged += "x\n";
  write("ragged.csv", ragged);
  write("texts.csv", ragged);
  write("texts.meta.csv", meta);
  // A quote at the end keeps the record from the reader's plain path.
  write("wide.csv", "a,b\n" + std::string(40000000, ',') + "\"x\"\n");
  write("tall.csv", "a,b\n1,2\n");
  write("tall.meta.csv", "name,type,length,label,format\n" + std::string(40000000, '\n'));
  const struct {
    const char* data_set;
    const char* error;
  } cases[] = {
      {"ragged", "ragged.csv, observation 21: 1 fields where the header has 2002"},
      {"texts", "texts.csv, observation 21: 1 fields where the header has 2002"},
      {"wide", "wide.csv, observation 1: 40000001 fields where the header has 2"},
      {"tall", "tall.meta.csv describes 40000000 variables, the data set has 2; it does not fit "
               "tall.csv as it stands: delete tall.meta.csv (the types are then read from the "
               "values) or rewrite it for the variables of tall.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_set);
    EXPECT_EQ(exit_under_address_limit([&] {
                table t;
                const std::string got = load_table(dir_, c.data_set, t).text();
                if (got != c.error) std::fprintf(stderr, "%s\n", got.c_str());
                return got == c.error;
              }),
              0)
        << "1: read wrong, 2: out of memory, 3: no limit";
  }
}

// No cell is longer than the longest character value and no header names more than a million
// variables: the reader stops where the cap is passed and names the file and the line.
TEST_F(HostDataSet, CellsAndHeadersBeyondTheCapsAreRefused) {
  const std::string cap(32767, 'c');
  std::string many = "x";
  for (int j = 0; j < 1000000; ++j) many += ",x";
  const struct {
    const char* data_set;
    std::string csv;
    std::string meta;  // empty: none
    const char* error;  // empty: reads
  } cases[] = {
      {"fits", "a,b\n1," + cap + "\n2,\"" + cap.substr(1) + "\"\"\"\n", "", ""},
      {"plain", "a,b\n1,2\n3," + cap + "c\n", "", "plain.csv: a field on line 3 is longer than 32767 bytes"},
      {"quoted", "a,b\n1,\"\n" + cap + "\"\n", "", "quoted.csv: a field on line 2 is longer than 32767 bytes"},
      {"doubled", "a,b\n1,\"" + cap + "\"\"\"\n", "", "doubled.csv: a field on line 2 is longer than 32767 bytes"},
      {"named", "a," + cap + "c\n1,2\n", "", "named.csv: a field on line 1 is longer than 32767 bytes"},
      {"many", many + "\n", "", "many.csv: the header names more than 1000000 variables"},
      {"labels", "a\n1\n", "name,type,length,label,format\na,numeric,8," + cap + "c,\n", "labels.meta.csv: a field on line 2 is longer than 32767 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_set);
    write(std::string(c.data_set) + ".csv", c.csv);
    if (!c.meta.empty()) write(std::string(c.data_set) + ".meta.csv", c.meta);
    table t;
    EXPECT_EQ(load_table(dir_, c.data_set, t).text(), c.error);
  }
  table t;
  ASSERT_EQ(load_table(dir_, "fits", t).text(), "");
  EXPECT_EQ(t.texts[1][0], cap);
  EXPECT_EQ(t.texts[1][1], cap.substr(1) + "\"");
  EXPECT_EQ(t.variables[1].length, 32767);
}

// What a test does to a data set's file before one of the reader's passes over its rows.
struct pass_change {
  int pass = 0;
  std::function<void()> change;
};
pass_change g_pass_change;

void change_before_pass(int pass) {
  if (pass != g_pass_change.pass || !g_pass_change.change) return;
  g_pass_change.change();
  g_pass_change.change = nullptr;
}

// A file written to while it is read, before the first pass over its rows or between the two
// passes that a column turning character needs, is refused by name; the columns are never a mix
// of two contents nor of two lengths. A file renamed over it is another file: the one opened is
// read whole, as it was.
TEST_F(HostDataSet, FileWrittenWhileItIsReadIsRefused) {
  // B turns character at its third row: with no cells kept, the file is read twice.
  const std::string before = "ID,A,C,B\n1,1,1,1\n2,2,2,2\n3,1,2,x\n";
  const auto append = [&](const std::string& rows) {
    std::ofstream(dir_ / "g.csv", std::ios::binary | std::ios::app) << rows;
  };
  const auto rename_over = [&](const std::string& text) {
    write("new.csv", text);
    fs::rename(dir_ / "new.csv", dir_ / "g.csv");
  };
  const struct {
    const char* what;
    int pass;
    std::function<void()> change;
    bool refused;
  } cases[] = {
      {"rows appended", 1, [&] { append("4,1,1,y\n"); }, true},
      {"rows appended", 2, [&] { append("4,1,1,y\n5,2,2,z\n6,1,1,w\n"); }, true},
      {"saved over, same size", 2, [&] { write("g.csv", "ID,A,C,B\n7,2,2,w\n8,1,1,v\n9,2,1,u\n"); }, true},
      {"saved over, shorter", 2, [&] { write("g.csv", "ID,A,C,B\n7,2,2,w\n"); }, true},
      {"header saved over, same size", 1, [&] { write("g.csv", "ID,A,C,Z\n1,1,1,1\n2,2,2,2\n3,1,2,x\n"); }, true},
      {"cut short", 2, [&] { fs::resize_file(dir_ / "g.csv", before.size() - 8); }, true},
      {"renamed over", 1, [&] { rename_over("ID,A,C,B\n7,2,2,w\n"); }, false},
      {"renamed over", 2, [&] { rename_over("ID,A,C,B\n7,2,2,w\n8,1,1,v\n9,2,1,u\n4,4,4,4\n"); }, false},
  };
  set_read_pass_hook(change_before_pass);
  set_keep_cells(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " before pass " + std::to_string(c.pass));
    write("g.csv", before);
    g_pass_change = {c.pass, c.change};
    table t;
    const std::string error = load_table(dir_, "g", t).text();
    EXPECT_FALSE(g_pass_change.change) << "the file was not changed";
    if (c.refused) {
      EXPECT_EQ(error, "data set G changed while it was read (g.csv)");
      continue;
    }
    ASSERT_EQ(error, "");
    ASSERT_EQ(t.observations, 3);
    EXPECT_EQ(std::vector<double>(t.numbers[1].begin(), t.numbers[1].end()),
              (std::vector<double>{1, 2, 1}));
    EXPECT_EQ(t.texts[3], (std::vector<std::string>{"1", "2", "x"}));
  }
  set_keep_cells(true);
  set_read_pass_hook(nullptr);
}

std::vector<int> g_passes;
void note_pass(int pass) { g_passes.push_back(pass); }

// Whether two tables hold the same variables and the same values, numbers bit for bit.
void expect_same_table(const table& a, const table& b) {
  ASSERT_EQ(a.observations, b.observations);
  ASSERT_EQ(a.variables.size(), b.variables.size());
  for (size_t j = 0; j < a.variables.size(); ++j) {
    const variable_info &u = a.variables[j], &v = b.variables[j];
    SCOPED_TRACE(u.name);
    EXPECT_EQ(u.name, v.name);
    EXPECT_EQ(u.type, v.type);
    EXPECT_EQ(u.length, v.length);
    EXPECT_EQ(u.text_observation, v.text_observation);
    EXPECT_EQ(u.text_found, v.text_found);
    EXPECT_EQ(a.texts[j], b.texts[j]);
    ASSERT_EQ(a.numbers[j].size(), b.numbers[j].size());
    for (size_t r = 0; r < a.numbers[j].size(); ++r) {
      const double x = a.numbers[j][r], y = b.numbers[j][r];
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << r;
    }
  }
}

// A column without a sidecar that turns character after numbers holds every earlier cell as
// the file wrote it, read in one pass: the same table as the second pass over the file gives,
// and the texts a sidecar declaring the column character reads. W stays numeric beside it.
TEST_F(HostDataSet, ColumnTurningCharacterKeepsEveryCellAsWritten) {
  const struct {
    std::string cell;  // as the file writes it
    std::string text;  // what the cell holds
  } cells[] = {
      {"0", "0"}, {"7", "7"}, {"007", "007"}, {"00", "00"}, {"0000000000", "0000000000"},
      {"123456789", "123456789"}, {"100000", "100000"}, {"1234567890", "1234567890"},
      {"1000000000", "1000000000"}, {"1e5", "1e5"}, {"1E5", "1E5"}, {"1e+05", "1e+05"},
      {"2.50", "2.50"}, {"2.5", "2.5"}, {"0.1", "0.1"}, {"0.0001", "0.0001"}, {"1e-04", "1e-04"},
      {".5", ".5"}, {"5.", "5."}, {"+3", "+3"}, {"-3", "-3"}, {"-0", "-0"}, {"-0.0", "-0.0"},
      {"-2147483648", "-2147483648"}, {" 4", " 4"}, {"4 ", "4 "}, {"\t5", "\t5"},
      {"\"6\"", "6"}, {"\" 6 \"", " 6 "}, {"\"06\"", "06"}, {".", "."}, {" . ", " . "},
      {"", ""}, {" ", " "}, {"\"\"", ""}, {"\".\"", "."}, {"inf", "inf"}, {"-inf", "-inf"},
      {"Infinity", "Infinity"}, {"nan", "nan"}, {"nan(1)", "nan(1)"}, {"1e400", "1e400"},
      {"1e-400", "1e-400"}, {"4.9e-324", "4.9e-324"}, {"5e-324", "5e-324"},
      {"1.7976931348623157e+308", "1.7976931348623157e+308"}, {"0.30000000000000004", "0.30000000000000004"},
      {"0.001", "0.001"}, {"-0.5", "-0.5"}, {"-12.5", "-12.5"}, {"123456789012345", "123456789012345"},
      {"1234567890123456", "1234567890123456"}, {"9007199254740993", "9007199254740993"},
      {"-5301639366456700000", "-5301639366456700000"}, {"0.1234567890123456789", "0.1234567890123456789"},
      {std::string(40, '9'), std::string(40, '9')}, {std::string(400, '1'), std::string(400, '1')},
      {std::string(30, '0') + "5", std::string(30, '0') + "5"},
      {"0." + std::string(300, '0') + "1", "0." + std::string(300, '0') + "1"},
  };
  const std::vector<std::string> after = {"x", "05", "", "3", "2.0"};
  std::string csv = "id,v,w\n";
  const std::string meta =
      "name,type,length,label,format\nid,numeric,8,,\nv,character,32767,,\nw,numeric,8,,\n";
  std::vector<std::string> texts;
  size_t longest = 0;
  int row = 0;
  const auto add = [&](const std::string& cell, const std::string& text) {
    ++row;
    csv += std::to_string(row) + "," + cell + "," + (row % 2 ? "2.50" : "007") + "\n";
    texts.push_back(text);
    longest = std::max(longest, text.size());
  };
  for (const auto& c : cells) add(c.cell, c.text);
  const int turn = row + 1;
  for (const auto& t : after) add(t, t);
  write("v.csv", csv);
  write("o.csv", csv);
  write("o.meta.csv", meta);

  set_read_pass_hook(note_pass);
  table one, two, declared;
  g_passes.clear();
  ASSERT_EQ(load_table(dir_, "v", one).text(), "");
  EXPECT_EQ(g_passes, std::vector<int>{1});
  set_keep_cells(false);
  g_passes.clear();
  ASSERT_EQ(load_table(dir_, "v", two).text(), "");
  EXPECT_EQ(g_passes, (std::vector<int>{1, 2}));
  set_keep_cells(true);
  set_read_pass_hook(nullptr);
  ASSERT_EQ(load_table(dir_, "o", declared).text(), "");

  expect_same_table(one, two);
  ASSERT_EQ(one.observations, row);
  EXPECT_EQ(one.texts[1], texts);
  EXPECT_EQ(declared.texts[1], texts);
  EXPECT_EQ(one.variables[1].type, 2);
  EXPECT_EQ(one.variables[1].length, static_cast<int32_t>(longest));
  EXPECT_EQ(one.variables[1].text_observation, turn);
  EXPECT_EQ(one.variables[1].text_found, "x");
  EXPECT_EQ(one.variables[2].type, 1);
  for (int r = 0; r < row; ++r) EXPECT_EQ(one.numbers[2][r], r % 2 ? 7 : 2.5) << r;

  // A column of cells its values do not spell keeps them up to a budget, then is read again;
  // one that turns at its first row has nothing to rebuild.
  std::string many = "id,v,name\n";
  for (int r = 1; r <= 20000; ++r) many += std::to_string(r) + ",007,n" + std::to_string(r) + "\n";
  many += "20001,x,last\n";
  write("many.csv", many);
  set_read_pass_hook(note_pass);
  g_passes.clear();
  table t;
  ASSERT_EQ(load_table(dir_, "many", t).text(), "");
  EXPECT_EQ(g_passes, (std::vector<int>{1, 2}));
  set_read_pass_hook(nullptr);
  ASSERT_EQ(t.observations, 20001);
  for (int r = 0; r < 20000; ++r) {
    ASSERT_EQ(t.texts[1][r], "007") << r;
    ASSERT_EQ(t.texts[2][r], "n" + std::to_string(r + 1)) << r;
  }
  EXPECT_EQ(t.texts[1][20000], "x");
  EXPECT_EQ(t.variables[1].length, 3);
  EXPECT_EQ(t.variables[2].length, 6);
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
    ASSERT_EQ(load_table(dir_, "one", t).text(), "");
    ASSERT_EQ(t.observations, 1);
    const std::string text = c.cell;
    const bool missing = text.empty() || text == ".";
    const double expected =
        missing ? std::numeric_limits<double>::quiet_NaN() : std::strtod(c.cell, nullptr);
    EXPECT_TRUE(same_bits(t.numbers[0][0], expected));
    EXPECT_EQ(t.numbers[0].width(), c.width);
  }
}


// A name of a data set or of its sidecar that holds something that cannot be opened is said for
// what it is, the CSV file's as the sidecar's; only a name that holds nothing is a data set that
// does not exist. Permissions are read as an unprivileged process reads them: a child that drops
// its privileges when the test runs privileged.
TEST_F(HostDataSet, NamesThatCannotBeOpenedSayWhy) {
  const bool privileged = ::geteuid() == 0;
  zoq::host::testing::reachable_when_privileged(dir_);
  fs::permissions(dir_, fs::perms::all);
  const std::string sidecar = "name,type,length,label,format\nc0,numeric,8,,\n";
  const auto unreadable = [&](const std::string& file) {
    write(file, file.find(".meta.") != std::string::npos ? sidecar : "c0\n1\n");
    fs::permissions(dir_ / file, fs::perms::none);
  };
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"gone", [&] { fs::create_symlink(dir_ / "elsewhere.csv", dir_ / "gone.csv"); },
       "data set GONE cannot be read: " + (dir_ / "gone.csv").string() +
           " is a symbolic link that leads to no file"},
      {"loop", [&] { fs::create_symlink("loop.csv", dir_ / "loop.csv"); },
       "data set LOOP cannot be read: " + (dir_ / "loop.csv").string() +
           " is a symbolic link that leads to no file"},
      {"closed", [&] { unreadable("closed.csv"); },
       "data set CLOSED cannot be read: " + (dir_ / "closed.csv").string() +
           " cannot be opened: Permission denied"},
      {"typed",
       [&] {
         write("typed.csv", "c0\n1\n");
         unreadable("typed.meta.csv");
       },
       "data set TYPED cannot be read: " + (dir_ / "typed.meta.csv").string() +
           " cannot be opened: Permission denied"},
      {"absent", [&] { write("absent.meta.csv", sidecar); },
       "data set ABSENT does not exist (" + (dir_ / "absent.csv").string() + ")"},
  };
  for (const auto& c : cases) c.make();
  // Each case's error, a line each.
  const auto errors = [&] {
    std::string out;
    for (const auto& c : cases) {
      table t;
      out += load_table(dir_, c.name, t).text() + "\n";
    }
    return out;
  };
  std::string found;
  if (privileged) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      if (::access(dir_.c_str(), R_OK | X_OK) != 0) ::_exit(101);
      const std::string text = errors();
      ::_exit(::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())
                  ? 0 : 102);
    }
    ::close(pipe_fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) found.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100 || WEXITSTATUS(status) == 101)
      GTEST_SKIP() << "no unprivileged user can reach " << dir_;
    ASSERT_EQ(WEXITSTATUS(status), 0);
  } else {
    found = errors();
  }
  std::string expected;
  for (const auto& c : cases) expected += c.error + "\n";
  EXPECT_EQ(found, expected);
}


}  // namespace
