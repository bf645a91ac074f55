// START= and RESTRICT= data sets of ZOQ read through the real host: placement of each kind of row
// and every refusal of this layout with its exact log lines.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "procedures/common/frame.h"
#include "procedures/common/start_layout.h"
#include "procedures/zoq/zoq_start.h"
#include "tests/procedures_io/harness.h"
#include "tests/procedures_io/zoq_start_shape.h"

namespace {

using namespace zoq::zoq;
using zoq::testing::host_step;

// One group unless asked: 1 DELTA, 2 DELTA_BETA, 4 TAU, 8 TAU_BETA and 15 RHO rows a group.
const int32_t* const kCategories = zoq::testing::kZoqStartCategories;
analysis_data shape(int32_t nstr = 1) { return zoq::testing::zoq_start_shape(nstr); }

const char* kHeader = "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\n";
const char* kMeta =
    "name,type,length,label,format\n"
    "PARAM,character,10,,\nGROUP,numeric,8,,\nVARIABLE,character,32,,\nTIME,numeric,8,,\n"
    "STATUS,numeric,8,,\nRESPCAT,numeric,8,,\nESTLS1,numeric,8,,\nESTLS2,numeric,8,,\n";

// Row m of a kind, with the TIME, STATUS and RESPCAT of the place it fills in the model of
// shape() (one group; no names, so VARIABLE is not compared), carries base + m in ESTLS1 and
// base + m + 0.5 in ESTLS2.
std::string row(const char* param, int base, int m) {
  std::string kind = param;
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int time = 1;
  std::string status, respcat;
  if (kind.rfind("TAU_BETA", 0) == 0) {  // transition, coefficient, status before it
    time = (m - 1) / 4 + 1;
    status = std::to_string((m - 1) % 2 + 1);
  } else if (kind.rfind("TAU", 0) == 0) {  // transition, status before it
    time = (m - 1) / 2 + 1;
    status = std::to_string((m - 1) % 2 + 1);
  } else if (kind.rfind("RHO", 0) == 0) {  // time, then (item, category) 1/1, 2/1, 1/2, 2/2, 2/3
    const int category[] = {1, 1, 2, 2, 3};
    time = (m - 1) / 5 + 1;
    respcat = std::to_string(category[(m - 1) % 5]);
  }
  return std::string(param) + ",1,v," + std::to_string(time) + "," + status + "," + respcat +
         "," + std::to_string(base + m) + "," + std::to_string(base + m) + ".5\n";
}

// Copies of the arrays, which live in host memory only until the step ends.
struct arrays {
  std::vector<double> delta_start, delta_beta_start, tau_start, tau_beta_start, rho_start;
  std::vector<int32_t> delta_restrictions, tau_restrictions, rho_restrictions;
  int64_t n_tau = 0, n_tau_beta = 0;
};
struct placed {
  arrays p;
  bool done = false;
};

template <class T>
std::vector<T> copy(const T* a, int64_t n) {
  return std::vector<T>(a, a + n);
}

host_step::body read_and_place(int32_t mode, const analysis_data& ad, placed& out) {
  return [mode, ad, &out](const host_services& host, const host_options* o) {
    zoq::proc::set_host(&host);
    option_record opt;
    opt.start = host.option_pointer(o, zoq::testing::kStart);
    opt.restrict_data = host.option_pointer(o, zoq::testing::kRestrict);
    opt.start_entry = host.option_entry(o, zoq::testing::kStart);
    opt.restrict_entry = host.option_entry(o, zoq::testing::kRestrict);
    opt.start_mode = mode;
    zoq_arrays p = allocate_zoq_arrays(ad, 2);
    read_zoq_start_file(opt, ad, 1, 2);
    if (mode == zoq::proc::kReadStart)
      place_start_values(opt, ad, 2, p);
    else
      place_restrictions(opt, ad, 2, p);
    out.p = {copy(p.delta_start, p.n_delta),          copy(p.delta_beta_start, p.n_delta_beta),
             copy(p.tau_start, p.n_tau),              copy(p.tau_beta_start, p.n_tau_beta),
             copy(p.rho_start, p.n_rho),              copy(p.delta_restrictions, p.n_delta),
             copy(p.tau_restrictions, p.n_tau),       copy(p.rho_restrictions, p.n_rho),
             p.n_tau,                                 p.n_tau_beta};
    out.done = true;
  };
}

// The rows of every kind, round robin across kinds so that only the order within a kind counts.
std::string interleaved_rows(const char* delta_beta_param) {
  std::vector<std::string> kinds[5];
  kinds[0].push_back(row("DELTA", 100, 1));
  for (int m = 1; m <= 2; ++m) kinds[1].push_back(row(delta_beta_param, 200, m));
  for (int m = 1; m <= 4; ++m) kinds[2].push_back(row(m % 2 ? "TAU" : "tau", 300, m));
  for (int m = 1; m <= 8; ++m) kinds[3].push_back(row("TAU_BETA", 400, m));
  for (int m = 1; m <= 15; ++m) kinds[4].push_back(row("RHO", 500, m));
  std::string csv = kHeader;
  for (size_t m = 0; m < 15; ++m)
    for (auto& k : kinds)
      if (m < k.size()) csv += k[m];
  return csv;
}

TEST(ZoqStartFile, EachKindFillsItsCellsInLayoutOrder) {
  host_step step;
  step.write_file("st.csv", interleaved_rows("DELTA_BE"));
  step.write_file("st.meta.csv", kMeta);
  const analysis_data ad = shape();
  placed out;
  ASSERT_EQ(step.run("start=st", read_and_place(zoq::proc::kReadStart, ad, out)), 0) << step.log();
  ASSERT_TRUE(out.done);
  const arrays& p = out.p;
  // ESTLSk of row m of a kind holds base + m (+ 0.5 for status 2).
  auto value = [](int base, int m, int k) { return base + m + (k == 2 ? 0.5 : 0.0); };

  EXPECT_EQ(p.delta_start[0], value(100, 1, 1));
  EXPECT_EQ(p.delta_start[1], value(100, 1, 2));
  // delta_beta (coefficient, status): row c is coefficient c; "DELTA_BE" is a DELTA_BETA row.
  for (int c = 1; c <= 2; ++c)
    for (int s = 1; s <= 2; ++s)
      EXPECT_EQ(p.delta_beta_start[(c - 1) + 2 * (s - 1)], value(200, c, s)) << c << s;
  // tau (to, from, transition): row (t - 1) x 2 + from, the columns are the statuses after it.
  for (int t = 1; t <= 2; ++t)
    for (int from = 1; from <= 2; ++from)
      for (int to = 1; to <= 2; ++to)
        EXPECT_EQ(p.tau_start[(to - 1) + 2 * ((from - 1) + 2 * (t - 1))],
                  value(300, (t - 1) * 2 + from, to));
  // tau_beta (coefficient, to, from, transition): row ((t - 1) x 2 + c - 1) x 2 + from.
  for (int t = 1; t <= 2; ++t)
    for (int c = 1; c <= 2; ++c)
      for (int from = 1; from <= 2; ++from)
        for (int to = 1; to <= 2; ++to)
          EXPECT_EQ(p.tau_beta_start[(c - 1) + 2 * ((to - 1) + 2 * ((from - 1) + 2 * (t - 1)))],
                    value(400, ((t - 1) * 2 + c - 1) * 2 + from, to));
  // rho (item, status, category, time): per time the rows (item, category) run 1/1, 2/1, 1/2,
  // 2/2, 2/3; the two-category item has no third category.
  const int position[2][3] = {{1, 3, 0}, {2, 4, 5}};
  for (int t = 1; t <= 3; ++t)
    for (int r = 1; r <= 3; ++r)
      for (int i = 1; i <= 2; ++i)
        for (int s = 1; s <= 2; ++s) {
          const double expected =
              position[i - 1][r - 1] == 0 ? 0.0 : value(500, (t - 1) * 5 + position[i - 1][r - 1], s);
          EXPECT_EQ(p.rho_start[(i - 1) + 2 * ((s - 1) + 2 * ((r - 1) + 3 * (t - 1)))], expected)
              << t << r << i << s;
        }
}

TEST(ZoqStartFile, RestrictionCodesAreTruncatedAndCellsBeyondAnItemAreFixed) {
  host_step step;
  std::string csv = kHeader;
  csv += "DELTA,1,,1,,,0,1.9\n";
  for (int m = 1; m <= 4; ++m)
    csv += "TAU,1,," + std::to_string((m - 1) / 2 + 1) + "," + std::to_string((m - 1) % 2 + 1) +
           ",,2.7,0.5\n";
  // Row m of the RHO kind carries code m for status 1.
  const int category[] = {1, 1, 2, 2, 3};
  for (int m = 1; m <= 15; ++m)
    csv += "RHO,1,a," + std::to_string((m - 1) / 5 + 1) + ",," +
           std::to_string(category[(m - 1) % 5]) + "," + std::to_string(m) + ",1\n";
  step.write_file("rs.csv", csv);
  step.write_file("rs.meta.csv", kMeta);
  const analysis_data ad = shape();
  placed out;
  ASSERT_EQ(step.run("restrict=rs", read_and_place(zoq::proc::kReadRestrict, ad, out)), 0)
      << step.log();
  const arrays& p = out.p;
  EXPECT_EQ(p.delta_restrictions[0], 0);
  EXPECT_EQ(p.delta_restrictions[1], 1);
  for (int64_t k = 0; k < p.n_tau; ++k) EXPECT_EQ(p.tau_restrictions[k], k % 2 == 0 ? 2 : 0);
  // Item 1 has two categories: its third-category cells are fixed.
  for (int t = 1; t <= 3; ++t)
    for (int s = 1; s <= 2; ++s) {
      EXPECT_EQ(p.rho_restrictions[0 + 2 * ((s - 1) + 2 * (2 + 3 * (t - 1)))], 0);
      EXPECT_EQ(p.rho_restrictions[1 + 2 * ((s - 1) + 2 * (2 + 3 * (t - 1)))], s == 1 ? (t - 1) * 5 + 5 : 1);
    }
}

TEST(ZoqStartFile, EveryFaultIsLoggedAndEndsTheStep) {
  const std::string rows = interleaved_rows("DELTA_BETA");
  auto without = [&](const std::string& line, const std::string& also = "") {
    std::string s = rows;
    s.erase(s.find(line), line.size());
    if (!also.empty()) s.erase(s.find(also), also.size());
    return s;
  };
  struct fault {
    const char* what;
    std::string csv;
    int32_t mode;
    std::string log;
  };
  const std::string meta = kMeta;
  const fault faults[] = {
      {"no GROUP", "PARAM,G,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2\n", zoq::proc::kReadStart,
       "ERROR: Variable GROUP was not found in the START data set.\n"},
      {"no TIME", "PARAM,GROUP,VARIABLE,T,STATUS,RESPCAT,ESTLS1,ESTLS2\n", zoq::proc::kReadStart,
       "ERROR: 'TIME' not found in the START data set.\n"},
      {"TIME fifth", "PARAM,GROUP,VARIABLE,STATUS,TIME,RESPCAT,ESTLS1,ESTLS2\n",
       zoq::proc::kReadRestrict, "ERROR: 'TIME' was not the fourth variable in the RESTRICT data set.\n"},
      {"no STATUS", "PARAM,GROUP,VARIABLE,TIME,S,RESPCAT,ESTLS1,ESTLS2\n", zoq::proc::kReadStart,
       "ERROR: 'STATUS' not found in the START data set.\n"},
      {"RESPCAT last", "PARAM,GROUP,VARIABLE,TIME,STATUS,ESTLS1,ESTLS2,RESPCAT\n",
       zoq::proc::kReadStart, "ERROR: 'RESPCAT' was not the sixth variable in the START data set.\n"},
      {"unknown PARAM", std::string(kHeader) + "DELTA,1,,1,,,.5,.5\nGAMMA,1,,1,,,.5,.5\n",
       zoq::proc::kReadStart,
       "ERROR: PARAM is invalid for START data set observation 2.\n"
       "ERROR: PARAM should be 'delta', 'delta_beta', 'tau', 'tau_beta', or 'rho'.\n"},
      {"TIME missing", std::string(kHeader) + "DELTA,1,,,,,.5,.5\n", zoq::proc::kReadStart,
       "ERROR: Time is missing in START data set for observation 1.\n"},
      {"STATUS missing in a TAU row", std::string(kHeader) + "DELTA,1,,1,,,.5,.5\nTAU,1,,1,,,.5,.5\n",
       zoq::proc::kReadRestrict,
       "ERROR: Status is missing in RESTRICT data set for\n"
       "ERROR: tau or tau_beta (observation 2).\n"},
      {"RESPCAT missing in a RHO row", std::string(kHeader) + "RHO,1,a,1,,,.5,.5\n",
       zoq::proc::kReadStart,
       "ERROR: Response category is missing in START data set for\n"
       "ERROR: rho (observation 1).\n"},
      {"estimate missing", std::string(kHeader) + "DELTA,1,,1,,,,.5\n", zoq::proc::kReadStart,
       "ERROR: ESTLS1 is missing in START data set for observation 1.\n"},
      {"empty", kHeader, zoq::proc::kReadStart,
       "ERROR: There should be 1 delta row(s) in the START data set.\n"},
      // Counts are checked delta, delta_beta, tau, tau_beta, rho whatever the prefix order.
      {"no DELTA row and one DELTA_BETA row",
       without(row("DELTA", 100, 1), row("DELTA_BETA", 200, 1)),
       zoq::proc::kReadStart, "ERROR: There should be 1 delta row(s) in the START data set.\n"},
      {"one DELTA_BETA row", without(row("DELTA_BETA", 200, 2)), zoq::proc::kReadStart,
       "ERROR: There should be either zero or 2 delta_beta row(s) in the START data set.\n"},
      {"three TAU rows", without(row("tau", 300, 4)), zoq::proc::kReadRestrict,
       "ERROR: There should be 4 tau row(s) in the RESTRICT data set.\n"},
      {"seven TAU_BETA rows", without(row("TAU_BETA", 400, 8)), zoq::proc::kReadStart,
       "ERROR: There should be either zero or 8 tau_beta row(s) in the START data set.\n"},
      // The TAU rows of the two transitions for status 1 swapped: placed by order, the rows of
      // time 2 would have started transition 1.
      {"TAU rows of two transitions swapped",
       [&] {
         std::string s = rows;
         const std::string a = row("TAU", 300, 1), b = row("TAU", 300, 3);
         s.replace(s.find(a), a.size(), std::string(b.size(), '#'));
         s.replace(s.find(b), b.size(), a);
         s.replace(s.find(std::string(b.size(), '#')), b.size(), b);
         return s;
       }(),
       zoq::proc::kReadRestrict,
       "ERROR: The TAU row at observation 3 of the RESTRICT data set is out of place.\n"
       "ERROR: Expected GROUP 1, TIME 1, STATUS 1; found GROUP 1, TIME 2, STATUS 1.\n"
       "ERROR: Rows of each kind must be in the order in which OUTPARAM= writes them.\n"},
      {"fourteen RHO rows", without(row("RHO", 500, 15)), zoq::proc::kReadStart,
       "ERROR: There should be 15 rho rows in the START data set.\n"},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    host_step step;
    step.write_file("d.csv", f.csv);
    if (f.csv.rfind(kHeader, 0) == 0) step.write_file("d.meta.csv", meta);
    placed out;
    const std::string option = f.mode == zoq::proc::kReadStart ? "start=d" : "restrict=d";
    EXPECT_EQ(step.run(option, read_and_place(f.mode, shape(), out)), 3000);
    EXPECT_EQ(step.log(), f.log);
    EXPECT_FALSE(out.done);
  }
}

// Rows as OUTPARAM= writes them for the model of shape(): reference cells of the regressions
// missing, STATUS missing outside the TAU kinds; without TAU_BETA rows unless asked for.
std::string outparam_rows(bool tau_beta) {
  std::string csv = kHeader;
  csv += "DELTA,1,,1,,,0.25,0.75\n";
  csv += "DELTA_BE,1,,1,,,,-1.5\nDELTA_BE,1,x,1,,,,0.5\n";
  for (int t = 1; t <= 2; ++t)
    for (int s = 1; s <= 2; ++s)
      csv += "TAU,1,,"+ std::to_string(t) + "," + std::to_string(s) + ",,0.5,0.5\n";
  if (tau_beta)
    for (int t = 1; t <= 2; ++t)
      for (const char* name : {"", "z"})
        for (int s = 1; s <= 2; ++s)
          csv += std::string("TAU_BETA,1,") + name + "," + std::to_string(t) + "," +
                 std::to_string(s) + ",," + (s == 1 ? "," : "0.5,") + (s == 1 ? "0.5" : "") +
                 "\n";
  const char* items[] = {"a", "b"};
  for (int t = 1; t <= 3; ++t)
    for (int r = 1; r <= 3; ++r)
      for (int i = 0; i < 2; ++i)
        if (r <= kCategories[i])
          csv += std::string("RHO,1,") + items[i] + std::to_string(t) + "," + std::to_string(t) +
                 ",," + std::to_string(r) + ",0.5,0.5\n";
  return csv;
}

TEST(ZoqStartFile, MissingCoefficientsOfStartReadAsZeroAndOtherKindsNeedNoStatus) {
  host_step step;
  step.write_file("st.csv", outparam_rows(false));
  step.write_file("st.meta.csv", kMeta);
  placed out;
  ASSERT_EQ(step.run("start=st", read_and_place(zoq::proc::kReadStart, shape(), out)), 0)
      << step.log();
  EXPECT_EQ(out.p.delta_start[1], 0.75);
  EXPECT_EQ(out.p.delta_beta_start[0], 0.0);
  EXPECT_EQ(out.p.delta_beta_start[2], -1.5);
  EXPECT_EQ(out.p.delta_beta_start[3], 0.5);
  for (int64_t k = 0; k < out.p.n_tau_beta; ++k) EXPECT_EQ(out.p.tau_beta_start[k], 0.0);
}

// RESTRICT= takes no codes from the coefficient rows, so OUTPARAM= of a model with covariates,
// their reference cells missing, is accepted.
TEST(ZoqStartFile, OutparamOfACovariateModelIsAcceptedAsRestrict) {
  host_step step;
  step.write_file("rs.csv", outparam_rows(true));
  step.write_file("rs.meta.csv", kMeta);
  placed out;
  ASSERT_EQ(step.run("restrict=rs", read_and_place(zoq::proc::kReadRestrict, shape(), out)), 0)
      << step.log();
  EXPECT_EQ(out.p.delta_restrictions, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(out.p.tau_restrictions, std::vector<int32_t>(out.p.tau_restrictions.size(), 0));
}

}  // namespace
