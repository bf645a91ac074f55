// The guide's example programs with every row counted c times (FREQ c added): what a fit decides
// does not hang on the scale of the counts. At c = 1e-6, 1e-4, 1e4 and 1e6 each step of each
// program reaches the point it reaches at c = 1, in as many iterations and with the same notes,
// values held, lifted, refused or called converged; its log-likelihoods and G-squared (the
// saturated model of missing answers among them) are c times, its
// standard errors 1/sqrt(c) times (up to the 1e-12 added to a variance), its covariances 1/c
// times. What speaks of the amount of information may differ: the identification warning (a
// standard error above 0.5), the note of starts that reached the best log-likelihood (starts
// within 0.01 of it, a fixed tolerance) and the information criteria, whose penalties count
// subjects. Left out: programs with a prior, whose pseudo-counts do not scale with the data, and
// with WEIGHT, whose sandwich takes n/(n-1) from the frequencies' sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/test_dir.h"

namespace {

namespace fs = std::filesystem;
using zoq::host::testing::read_text_file;
using zoq::host::testing::write_text_file;

const fs::path kSource = ZOQ_SOURCE_DIR;

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct scaled_run {
  std::string log;
  fs::path data;
};

// `program` on a copy of its data, each input data set given a column FRQ of `c` and each step
// a FREQ FRQ statement.
scaled_run run_scaled(const fs::path& program, const std::string& c) {
  const fs::path dir =
      zoq::host::testing::fresh_test_dir("zoq-scale-" + program.stem().string() + "-" + c + "-");
  scaled_run r{{}, dir / "data"};
  fs::create_directories(r.data);
  const std::string text = read_text_file(program);
  for (const auto& e : fs::directory_iterator(program.parent_path() / "data")) {
    if (e.path().extension() != ".csv") continue;
    std::string csv = read_text_file(e.path());
    const std::string stem = e.path().stem().string();
    if (std::regex_search(text, std::regex("data\\s*=\\s*" + stem + "\\b", std::regex::icase))) {
      std::string out;
      bool header = true;
      for (const std::string& line : lines_of(csv))
        if (!line.empty()) out += line + (header ? ",FRQ\n" : "," + c + "\n"), header = false;
      csv = out;
    }
    write_text_file(r.data / e.path().filename(), csv);
  }
  const std::regex items(R"((\n\s*items\s[^;]*;))", std::regex::icase);
  const std::string freq = std::regex_replace(text, items, "$1 freq frq;");
  write_text_file(dir / "p.txt", freq);
  const std::string cmd = std::string(ZHOST_BINARY) + " " + (dir / "p.txt").string() + " --data " +
                          r.data.string() + " --modules " + ZOQ_MODULES_DIR + " --log " +
                          (dir / "log.txt").string() + " --listing /dev/null 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << program;
  r.log = read_text_file(dir / "log.txt");
  return r;
}

// The log with its figures masked (whole numbers, iterations and counts of rows among them, are
// kept) and the lines that speak of the amount of information left out.
std::string masked_log(const std::string& log) {
  std::string out;
  bool skipping = false;
  for (const std::string& line : lines_of(log)) {
    if (line.rfind("WARNING: The model is not identified", 0) == 0 ||
        line.find("starts reached the best log-likelihood") != std::string::npos)
      skipping = true;
    else if (skipping && line.rfind(" ", 0) != 0)
      skipping = false;
    if (skipping || line.find(" time ") != std::string::npos) continue;
    static const std::regex figure(R"(-?[0-9]+(\.[0-9]+([eE][-+]?[0-9]+)?|[eE][-+]?[0-9]+))");
    out += std::regex_replace(line, figure, "#") + "\n";
  }
  return out;
}

// Rows of a data set's cells; rows of starts (a column Seed) in the order of their seeds, since
// starts whose log-likelihoods tie but for rounding may change places.
std::vector<std::vector<std::string>> rows_of(const fs::path& csv) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines_of(read_text_file(csv))) rows.push_back(split(line));
  if (!rows.empty() && rows[0].size() > 0 && rows[0][0] == "Seed")
    std::sort(rows.begin() + 1, rows.end());
  return rows;
}

// Cell `name` of a data set at scale c against its value at c = 1.
void expect_scaled(const std::string& name, const std::string& one, const std::string& at,
                   double c, const std::string& where) {
  static const std::vector<std::string> counted = {"LOG_LIKELIHOOD", "G_SQUARED", "ENTROPYRAW"};
  static const std::vector<std::string> penalised = {"AIC", "BIC", "CAIC", "ABIC", "FRQ"};
  if (std::find(penalised.begin(), penalised.end(), name) != penalised.end()) return;
  ASSERT_EQ(one.empty(), at.empty()) << where;  // missing (held) at both scales or at neither
  char* end = nullptr;
  const double x = std::strtod(one.c_str(), &end);
  if (one.empty() || *end != '\0') {
    EXPECT_EQ(at, one) << where;
    return;
  }
  const double y = std::strtod(at.c_str(), nullptr);
  if (name.rfind("SERR", 0) == 0) {
    // A variance v + t at c = 1 is v / c + t at c: times c they differ by t (c - 1), t 1e-12 for
    // a probability and for a coefficient in the centred and scaled covariate (1.8e-11 in the
    // guide's AGE); the marker of a fixed value, the root of 1e-10, is the same at every scale.
    if (x <= 1.0000001e-5 && y == x) return;
    EXPECT_NEAR(y * y * c, x * x, 1e-7 * x * x + 1e-10 * (c + 1.0)) << where;
    return;
  }
  const double times = name.rfind("Col_", 0) == 0 ? 1.0 / c
                       : std::find(counted.begin(), counted.end(), name) != counted.end() ? c
                                                                                          : 1.0;
  EXPECT_NEAR(y / times, x, 1e-8 * std::fabs(x) + 1e-14) << where;
}

TEST(ScaleOfTheCounts, GuideProgramsDecideAlikeAtEveryScale) {
  std::vector<fs::path> programs;
  for (const fs::path& dir : {kSource / "docs" / "examples", kSource / "examples"})
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string ext = e.path().extension().string();
      if (ext != ".zab" && ext != ".zoq") continue;
      const std::string text = read_text_file(e.path());
      if (std::regex_search(text, std::regex(R"(\n\s*(\w+\s+prior|weight)\b)", std::regex::icase)))
        continue;
      programs.push_back(e.path());
    }
  std::sort(programs.begin(), programs.end());
  ASSERT_GE(programs.size(), 7u);
  for (const fs::path& program : programs) {
    SCOPED_TRACE(program.filename().string());
    const scaled_run one = run_scaled(program, "1");
    const std::string unit_log = masked_log(one.log);
    for (const char* c_text : {"1e-6", "1e-4", "1e4", "1e6"}) {
      SCOPED_TRACE(c_text);
      const double c = std::strtod(c_text, nullptr);
      const scaled_run at = run_scaled(program, c_text);
      EXPECT_EQ(masked_log(at.log), unit_log);
      for (const auto& e : fs::directory_iterator(one.data)) {
        const std::string file = e.path().filename().string();
        if (e.path().extension() != ".csv" || !fs::exists(at.data / file)) continue;
        if (read_text_file(e.path()) == read_text_file(program.parent_path() / "data" / file))
          continue;  // an input left as it was
        const auto a = rows_of(e.path()), b = rows_of(at.data / file);
        ASSERT_EQ(b.size(), a.size()) << file;
        for (size_t i = 1; i < a.size(); ++i) {
          ASSERT_EQ(b[i].size(), a[i].size()) << file;
          for (size_t k = 0; k < a[i].size() && k < a[0].size(); ++k)
            expect_scaled(a[0][k], a[i][k], b[i][k], c,
                          file + " row " + std::to_string(i) + " " + a[0][k]);
        }
      }
      fs::remove_all(at.data.parent_path());
    }
    fs::remove_all(one.data.parent_path());
  }
}

}  // namespace
