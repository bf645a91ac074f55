// Whole fits pinned against figures recorded by an earlier tree: a file of lines
// "name iterations loglik estimate...", '#' lines and blank lines passed over.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zoq::testing {

using fit_record = std::vector<double>;  // iterations, log-likelihood, estimates

inline std::map<std::string, fit_record> recorded_fits(const std::string& file) {
  std::map<std::string, fit_record> out;
  std::ifstream in(std::string(ZOQ_TEST_DATA_DIR) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string name;
    s >> name;
    fit_record r;
    for (double v; s >> v;) r.push_back(v);
    out[name] = r;
  }
  return out;
}

// The same iterations, the log-likelihood within `tol` relative, every estimate within `tol`.
inline void expect_recorded_fit(const fit_record& got, const fit_record& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got[0], want[0]) << "iterations";
  EXPECT_NEAR(got[1], want[1], tol * std::fabs(want[1])) << "log-likelihood";
  for (size_t e = 2; e < want.size(); ++e) EXPECT_NEAR(got[e], want[e], tol) << "estimate " << e - 2;
}

// Runs every case of a table (each with `name` and `run()`) and compares its fit with the one
// recorded under its name in `file`, which records every case and no other; `more(case, fit)`
// checks more of each.
template <class Case, size_t N, class More>
void expect_cases_as_recorded(const std::string& file, const Case (&cases)[N], double tol,
                              More&& more) {
  const std::map<std::string, fit_record> want = recorded_fits(file);
  ASSERT_EQ(want.size(), N);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fit_record got = c.run();
    ASSERT_TRUE(want.count(c.name));
    expect_recorded_fit(got, want.at(c.name), tol);
    more(c, got);
  }
}

template <class Case, size_t N>
void expect_cases_as_recorded(const std::string& file, const Case (&cases)[N], double tol) {
  expect_cases_as_recorded(file, cases, tol, [](const Case&, const fit_record&) {});
}

}  // namespace zoq::testing
