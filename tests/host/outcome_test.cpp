/*
 * Checks how an outcome reports a fault: the text the log shows, and the file, row and column kept
 * apart from it. A table of built outcomes covers each kind of place. A fixture then writes a data
 * set and its sidecar, so that load_table and parse_program faults can be checked for where they
 * point.
 */
#include "host/outcome.h"

#include <gtest/gtest.h>

#include <string>

#include "host/options.h"
#include "host/program.h"
#include "host/table.h"
#include "tests/host/test_dir.h"

namespace {

using namespace zoq::host;
using zoq::host::testing::HostDataSet;
using rows = outcome::rows;

// Each kind of place reads in the log as the messages always have, and keeps its parts apart.
TEST(HostOutcome, PlacesReadAsTheLogShowsThem) {
  // Each case pairs an outcome with its expected log text and the file, row and column its
  // accessors must return; an empty text stands for ok().
  const struct {
    outcome o;
    const char* text;
    const char* file;
    int64_t row, column;
  } cases[] = {
      {outcome{}, "", "", 0, 0},
      {outcome::failure("data set X does not exist"), "data set X does not exist", "", 0, 0},
      {outcome::in_file("x.csv", "no header row"), "x.csv: no header row", "x.csv", 0, 0},
      {outcome::in_row("x.csv", rows::observations, 12, 3, "bad"), "x.csv, observation 12: bad",
       "x.csv", 12, 3},
      {outcome::in_row("x.meta.csv", rows::variables, 2, 0, "bad"), "x.meta.csv, variable 2: bad",
       "x.meta.csv", 2, 0},
      {outcome::at_line(4, 17, "bad"), "Line 4, column 17: bad", "", 4, 17},
      // A reader's fault knows no file until the one who opened the file names it.
      {outcome::failure("the file cannot be read").in_file("x.csv"), "x.csv: the file cannot be read",
       "x.csv", 0, 0},
      {outcome::in_file("a.csv", "bad").in_file("b.csv"), "a.csv: bad", "a.csv", 0, 0},
      {outcome{}.in_file("x.csv"), "", "", 0, 0},
  };
  // The last two cases show that in_file keeps a file already named (a.csv, not b.csv) and adds no
  // file to a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.o.ok(), std::string(c.text).empty());
    EXPECT_EQ(c.o.text(), c.text);
    EXPECT_EQ(c.o.file(), c.file);
    EXPECT_EQ(c.o.row(), c.row);
    EXPECT_EQ(c.o.column(), c.column);
  }
}

// The readers and the parsers say where a fault stands, not only in words.
TEST_F(HostDataSet, FaultsKeepTheirFileRowAndColumn) {
  // The 'x' is the third field of the second observation, so the fault is expected at row 2,
  // column 3.
  write("c.csv", "p,q,r\n1,2,3\n4,5,x\n");
  write("c.meta.csv", "name,type,length,label,format\np,numeric,8,,\nq,numeric,8,,\nr,numeric,8,,\n");
  table t;
  const outcome cell = load_table(dir_, "c", t);
  EXPECT_EQ(cell.message(), "the value 'x' of variable r is not a number");
  EXPECT_EQ(cell.file(), "c.csv");
  EXPECT_EQ(cell.row(), 2);
  EXPECT_EQ(cell.column(), 3);

  // Only r's type changes, to one that is not allowed, so the fault moves to the sidecar's third
  // variable row.
  write("c.meta.csv", "name,type,length,label,format\np,numeric,8,,\nq,numeric,8,,\nr,text,8,,\n");
  const outcome sidecar = load_table(dir_, "c", t);
  EXPECT_EQ(sidecar.text(), "c.meta.csv, variable 3: type must be numeric or character");
  EXPECT_EQ(sidecar.row(), 3);

  const auto items = parse_program("PROC ZT;\n  K 2");
  ASSERT_EQ(items.size(), 1u);
  const outcome& open = std::get<step>(items[0]).syntax_error;
  EXPECT_EQ(open.message(), "statement has no closing semicolon");
  EXPECT_EQ(open.row(), 2);
  EXPECT_EQ(open.column(), 3);
}

}  // namespace
