#pragma once
// Runs zhost on a program in a scratch directory and hands back its log, listing and data sets.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/test_dir.h"

namespace zoq::testing {

class zhost_run : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = host::testing::fresh_test_dir("zoq-proc-");
    std::filesystem::create_directories(dir_ / "data");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    for (const char* v : {"ZOQ_STANDIN_VERSION", "ZOQ_STANDIN_ERROR", "ZOQ_STANDIN_DUMP",
                          "ZOQ_STANDIN_RESULTS", "ZOQ_STANDIN_NOTE", "ZOQ_STANDIN_SATURATED"})
      ::unsetenv(v);
  }

  void write(const std::string& file, const std::string& text) const {
    host::testing::write_text_file(dir_ / file, text);
  }
  std::string read(const std::string& file) const {
    return host::testing::read_text_file(dir_ / file);
  }
  // Copies a data set (and its sidecar, when there is one) from tests/data/procedures.
  void use_data(const std::string& name) const {
    const auto from = std::filesystem::path(ZOQ_PROCEDURE_DATA);
    std::filesystem::copy_file(from / (name + ".csv"), dir_ / "data" / (name + ".csv"),
                               std::filesystem::copy_options::overwrite_existing);
    if (std::filesystem::exists(from / (name + ".meta.csv")))
      std::filesystem::copy_file(from / (name + ".meta.csv"), dir_ / "data" / (name + ".meta.csv"),
                                 std::filesystem::copy_options::overwrite_existing);
  }

  // A column `to` added to data set `name` (already in the data directory): column `from`
  // times c, to every digit.
  void add_scaled_column(const std::string& name, const std::string& from, const std::string& to,
                         double c) const {
    std::istringstream in(read("data/" + name + ".csv"));
    std::string line, out;
    size_t at = 0;
    for (bool header = true; std::getline(in, line); header = false) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> cells;
      std::istringstream row(line);
      for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
      if (header) at = static_cast<size_t>(std::find(cells.begin(), cells.end(), from) - cells.begin());
      char scaled[32];
      std::snprintf(scaled, sizeof scaled, "%.17g", std::strtod(cells.at(at).c_str(), nullptr) * c);
      out += line + "," + (header ? to : std::string(scaled)) + "\n";
    }
    write("data/" + name + ".csv", out);
  }

  // Runs zhost on the program; with the stand-in library when `standin` is set, after the
  // shell commands `before` (a limit, say). Returns the exit status; log() and listing() hold
  // what was written.
  int run(const std::string& program, bool standin = false, const std::string& before = "") {
    write("prog.txt", program);
    std::string cmd = before.empty() ? std::string() : before + "; ";
    if (standin) cmd += "LD_LIBRARY_PATH=" + std::string(ZOQ_STANDIN_DIR) + " ";
    cmd += std::string(ZHOST_BINARY) + " " + (dir_ / "prog.txt").string() + " --data " +
           (dir_ / "data").string() + " --modules " + modules_ + " --log " +
           (dir_ / "log.txt").string() + " --listing " + (dir_ / "list.txt").string() +
           " 2>" + (dir_ / "stderr.txt").string();
    const int rc = std::system(cmd.c_str());
    // Under the sanitizers a report in zhost or a module must fail the test even where the
    // step itself is expected to fail.
    const std::string err = read("stderr.txt");
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos)
      ADD_FAILURE() << err;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string log() const { return read("log.txt"); }
  std::string listing() const { return read("list.txt"); }

  // The log without the banner (its first seven lines) and the host's closing note.
  std::vector<std::string> log_body() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    size_t from = 0;
    if (!lines.empty() && (lines[0] == " *** PROC ZAB ***" || lines[0] == " *** PROC ZOQ ***"))
      from = 7;
    std::vector<std::string> out(lines.begin() + static_cast<long>(std::min(from, lines.size())),
                                 lines.end());
    if (!out.empty() && out.back().rfind("NOTE: PROC ", 0) == 0) out.pop_back();
    return out;
  }

  // The values the note on START= zeros that moved names, in its order; empty without the note.
  std::vector<std::string> start_zeros_moved() const {
    const std::vector<std::string> body = log_body();
    auto at = std::find(body.begin(), body.end(),
                        "NOTE: Free values that START= puts at 0 left 0, where the likelihood "
                        "rises as they leave it");
    std::vector<std::string> out;
    if (at == body.end() || ++at == body.end()) return out;
    for (++at; at != body.end() && at->rfind("        ", 0) == 0; ++at) out.push_back(at->substr(8));
    return out;
  }

  // The same for a PROC ZOQ step, without its note on how ITEMS was read (the note and its
  // indented lines), for the tests of what follows it.
  std::vector<std::string> log_body_after_items() const {
    std::vector<std::string> body = log_body();
    if (body.empty() || body[0].rfind("NOTE: ITEMS is read time by time", 0) != 0) return body;
    auto end = body.begin() + 1;
    while (end != body.end() && end->rfind("        ", 0) == 0) ++end;
    body.erase(body.begin(), end);
    return body;
  }

  // The stand-in's record of the arguments runzab was given, by argument name.
  std::map<std::string, std::vector<double>> dumped() const {
    std::map<std::string, std::vector<double>> out;
    std::istringstream in(read("dump.txt"));
    std::string line;
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      std::istringstream values(line.substr(colon + 1));
      std::vector<double> v;
      double x;
      while (values >> x) v.push_back(x);
      out[line.substr(0, colon)] = v;
    }
    return out;
  }
  void dump_runzab() const { ::setenv("ZOQ_STANDIN_DUMP", (dir_ / "dump.txt").c_str(), 1); }

  std::filesystem::path dir_;
  std::string modules_ = ZOQ_MODULES_DIR;  // where zhost loads the modules from
};

// A data set as the host writes it: comma-separated without quotes, a header line, then rows;
// an empty cell is missing (NaN).
struct csv_table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  size_t column(const std::string& name) const {
    const auto it = std::find(header.begin(), header.end(), name);
    EXPECT_NE(it, header.end()) << name;
    return static_cast<size_t>(it - header.begin());
  }
  double number(size_t row, const std::string& name) const {
    const std::string& cell = rows.at(row).at(column(name));
    // strtod, not stod: OUTPARAM= writes subnormal values (1e-319), which stod refuses.
    return cell.empty() ? std::nan("") : std::strtod(cell.c_str(), nullptr);
  }
};

// The text of a data set with its rows (not the header) in sorted order.
inline std::string sorted_rows(const std::string& text) {
  std::istringstream in(text);
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  std::sort(rows.begin(), rows.end());
  std::string sorted = header + "\n";
  for (const std::string& r : rows) sorted += r + "\n";
  return sorted;
}

inline csv_table parse_csv(const std::string& text) {
  csv_table t;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
      cells.push_back(line.substr(start, comma - start));
    cells.push_back(line.substr(start));
    if (t.header.empty())
      t.header = cells;
    else
      t.rows.push_back(cells);
  }
  return t;
}

// The note that follows the estimation's lines of a failed run when they show none of the
// causes the procedures recognise.
// OUTPARAM= of the stand-in as RESTRICT=: its layout is read, and its probabilities, cut to code
// 0, fix whole rows, which the step refuses by name once the rows are read.
inline bool refused_as_rows_fixed_whole(const std::string& log) {
  return log.find("every response category of the item") != std::string::npos &&
         log.find("out of place") == std::string::npos;
}

inline const std::vector<std::string> kEstimationFailureNote = {
    "NOTE: docs/messages.md (Errors of the estimation) says what the lines above mean and what to",
    "      change. Common causes: RESTRICT= fixing every entry of a row of probabilities, a",
    "      regression that does not converge (BETA PRIOR = 1;), and START= values the model",
    "      cannot leave (use SEED, or OUTPARAM= of a fit of this model)."};

// Rows of zoq_small (IDs 8 to 10, all answered) that give each group's regressions of X, Z5, Z1
// to Z4 values the intercept and the others do not determine: a regression of two rows a group
// stops before the fit.
inline const std::string kZoqSmallMoreRows =
    "8,2,2,2,3,1,1,1,0,1,1,1,0,1,1,1,1,h\n"
    "9,1,3,2,1,2,2,2,1,1,2,0.5,1,2,1,1,1,i\n"
    "10,2,1,1,2,2,3,0.3,1,0,0,2,0,2,2,1,1,j\n";

}  // namespace zoq::testing
