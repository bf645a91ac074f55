// The output data sets of ZAB written through the host: the files of a step with covariates,
// draws and several starts compared with expected files, OUTPARAM= read back as START=, and the
// data sets of a step whose standard errors and fit statistics are unavailable.
#include "procedures/zab/zab_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "procedures/common/frame.h"
#include "procedures/zab/zab_start.h"
#include "tests/procedures_io/harness.h"
#include "tests/procedures_io/zab_fixture.h"

namespace {

using zoq::testing::host_step;
using zoq::testing::zab_fixture;
using namespace zoq::zab;
namespace t = zoq::testing;

// Six observations; the third was left out by the data reader.
const char* kData =
    "id,u1,u2,x1,grp\n"
    "101,1,2,0.5,1\n102,2,3,1.5,1\n103,,,2.5,2\n104,1,1,3.5,2\n105,2,,4.5,2\n106,1,3,5.5,1\n";
const char* kAllOutputs =
    "data=dat outpost=post outest=est outparam=par outstderr=se outseeds=seeds outcovb=cov";

// Reads DATA= the way the data reader leaves it bound, then writes every output data set.
host_step::body write_outputs(zab_fixture& f, std::vector<int32_t>& read_list,
                              std::vector<double>& buffer, std::vector<int32_t>& pattern) {
  return [&](const host_services& host, const host_options* o) {
    zoq::proc::set_host(&host);
    zab_fixture::option_record_ptrs(f, o, host);
    option_record& opt = f.opt;
    opt.nread = static_cast<int32_t>(read_list.size());
    opt.read_list = read_list.data();
    opt.read_buffer = buffer.data();
    f.data.row_pattern = pattern.data();
    host.host_select_variables(opt.data, 70, read_list.data(), opt.nread);
    host.host_create_read_record(opt.data, opt.nread, &opt.data_record);
    for (int32_t i = 0; i < opt.nread; ++i)
      host.host_bind_variable(opt.data_record, read_list[i], 0, &buffer[i], 8, 122);
    host.host_finish_binding(opt.data_record);
    write_zab_output_data_sets(opt, f.nc, f.data, f.arrays, f.settings, f.res, f.buffers);
  };
}

std::string data_set_text(const host_step& step, const std::string& name) {
  return "== " + name + ".meta.csv\n" + step.read_file(name + ".meta.csv") + "== " + name +
         ".csv\n" + step.read_file(name + ".csv");
}

TEST(ZabOutput, EverySetOfAStepWithCovariatesDrawsAndStarts) {
  zab_fixture f(2, 2, {2, 3}, 1, 5, 2);
  f.settings.seed_draws = 7;
  f.settings.reference_class = 2;
  f.res.mean_deff = 1.25;
  f.posterior[1] = f.posterior[1 + f.nkase] = 0.5;  // row 2: a tie goes to class 1
  // The third observation was left out; each other one is a pattern of its own.
  std::vector<int32_t> read_list = {2, 3, 4, 5}, pattern = {1, 2, 0, 3, 4, 5};
  std::vector<double> buffer(4);
  int32_t id = 1;
  f.opt.nid = 1;
  f.opt.id_vars = &id;
  f.opt.nobs = 6;
  host_step step;
  step.write_file("dat.csv", kData);
  ASSERT_EQ(step.run(kAllOutputs, write_outputs(f, read_list, buffer, pattern)), 0) << step.log();
  EXPECT_EQ(step.log(),
            "NOTE: The data set POST has 5 observations and 28 variables.\n"
            "NOTE: The data set PAR has 16 observations and 6 variables.\n"
            "NOTE: The data set SE has 16 observations and 6 variables.\n"
            "NOTE: The data set COV has 4 observations and 2 variables.\n"
            "NOTE: The data set SEEDS has 2 observations and 6 variables.\n"
            "NOTE: The data set EST has 1 observations and 47 variables.\n");
  std::string all;
  for (const char* name : {"post", "par", "se", "cov", "seeds", "est"})
    all += data_set_text(step, name);
  t::expect_blessed("zab_outputs.txt", all);

  // OUTPARAM= starts the same model again: every estimate comes back to its cell, the missing
  // reference-class coefficients as 0.
  zab_start_shape shape{2, 2, 1, 2, 3, f.categories.data()};
  std::vector<double> gamma(4), beta(8), rho(24, -1);
  host_step again;
  again.write_file("par.csv", step.read_file("par.csv"));
  again.write_file("par.meta.csv", step.read_file("par.meta.csv"));
  ASSERT_EQ(again.run("start=par",
                      [&](const host_services& host, const host_options* o) {
                        zoq::proc::row_table tables[kZabRowKinds];
                        read_zab_start_rows(host, host.option_pointer(o, t::kStart),
                                            host.option_entry(o, t::kStart), zoq::proc::kReadStart,
                                            shape, tables);
                        place_zab_start_values(tables, shape, gamma.data(), beta.data(),
                                               rho.data());
                      }),
            0)
      << again.log();
  EXPECT_EQ(gamma, f.gamma);
  for (int32_t i = 0; i < 8; ++i)
    EXPECT_EQ(beta[i], (i / 2) % 2 == 1 ? 0.0 : f.beta[i]) << i;  // class 2 is the reference
  for (int32_t g = 0; g < 2; ++g)
    for (int32_t r = 0; r < 3; ++r)
      for (int32_t c = 0; c < 2; ++c)
        for (int32_t j = 0; j < 2; ++j) {
          const int64_t i = rho_index(j, c, r, g, 2, 2, 3);
          EXPECT_EQ(rho[i], r < f.categories[j] ? f.rho[i] : 0.0) << i;
        }
}

TEST(ZabOutput, UnavailableResultsAreMissingAndOnlyGivenSetsAreWritten) {
  zab_fixture f(3, 1, {2, 2}, 0, 6);
  f.res.se_valid = 0;
  f.res.fit_stats_valid = 0;
  f.opt.restrict_given = 1;
  f.opt.nobs = 6;
  std::vector<int32_t> read_list = {2, 3}, pattern = {1, 2, 3, 4, 5, 6};
  std::vector<double> buffer(2);
  host_step step;
  step.write_file("dat.csv", kData);
  ASSERT_EQ(step.run("data=dat outest=est outstderr=se outcovb=cov outpost=post",
                     write_outputs(f, read_list, buffer, pattern)),
            0)
      << step.log();
  // No BETA rows without covariates; every standard error and covariance missing.
  EXPECT_EQ(step.read_file("se.csv"),
            "PARAM,GROUP,VARIABLE,RESPCAT,SERRLC1,SERRLC2,SERRLC3\n"
            "GAMMA,1,,,,,\nRHO,1,u1,1,,,\nRHO,1,u2,1,,,\nRHO,1,u1,2,,,\nRHO,1,u2,2,,,\n");
  EXPECT_EQ(step.read_file("cov.csv"), "Col_1,Col_2\n,\n,\n");
  // Without SEED_DRAWS no draw variables; every observation kept.
  const std::string post = step.read_file("post.csv");
  EXPECT_EQ(post.substr(0, post.find('\n')), "u1,u2,POSTLC1,POSTLC2,POSTLC3,BEST");
  EXPECT_EQ(std::count(post.begin(), post.end(), '\n'), 7);
  // Fit statistics missing, the log-likelihood and the entropy (from the posteriors alone) kept,
  // no DESIGNEFFECT variable.
  const std::string est = step.read_file("est.csv");
  const std::string header = est.substr(0, est.find('\n'));
  EXPECT_EQ(header.substr(header.find("LOG_LIKELIHOOD")),
            "LOG_LIKELIHOOD,DEGREES_OF_FREEDOM,G_SQUARED,AIC,BIC,CAIC,ABIC,ENTROPYRAW,ENTROPY");
  EXPECT_EQ(est.substr(est.size() - 26), "-480.125,,,,,,,1.5,0.8125\n");
  EXPECT_FALSE(std::filesystem::exists(step.data_dir() / "par.csv"));
}

}  // namespace
