// A PROC ZOQ step from a START= with some values at 1e-20 (the guide's mood data, three statuses):
// the fit meets the criterion while the probability of category 1 of SLEEP1 in status 1 sits
// next to 0 and rises by a factor below 1.001 an iteration, though the likelihood rises
// along it. Within the default MAXITER the step is not called converged and the log names that
// probability; given the iterations the climb takes, it converges at the maximum it leads to.
#include <filesystem>
#include <string>

#include "tests/procedures/zab_test_support.h"

namespace {

class SlowRiseStep : public zoq::testing::zhost_run {
 protected:
  static std::string step(const std::string& options, const std::string& statements) {
    return "proc zoq data=mood " + options +
           "; items SAD1 SLEEP1 TIRED1 SAD2 SLEEP2 TIRED2 SAD3 SLEEP3 TIRED3; categories 2 2 2;"
           " ntimes 3; nstatus 3; cores 1; " + statements + " run;";
  }
  double loglik(const char* est) const {
    return zoq::testing::parse_csv(read(std::string("data/") + est + ".csv")).number(0, "LOG_LIKELIHOOD");
  }
};

TEST_F(SlowRiseStep, IsNotCalledConvergedShortOfTheMaximum) {
  write("data/mood.csv", zoq::host::testing::read_text_file(std::filesystem::path(ZOQ_PROCEDURE_DATA) / ".." /
                                                       ".." / ".." / "docs" / "examples" / "data" / "mood.csv"));
  write("data/st.csv",
      "PARAM,GROUP,VARIABLE,TIME,STATUS,RESPCAT,ESTLS1,ESTLS2,ESTLS3\n"
      "DELTA,1,,1,,,0.12196628990706192,0.3274582876720654,0.5505754224208728\n"
      "TAU,1,,1,1,,0.3775607467962136,0.6188226754099143,0.0036165777938720564\n"
      "TAU,1,,1,2,,0.26012943083699874,0.4642363076948375,0.27563426146816383\n"
      "TAU,1,,1,3,,0.13525590960015654,4.191887985236556e-103,0.8647440903998435\n"
      "TAU,1,,2,1,,1.0,1.7601198887112662e-20,2.069307076307708e-81\n"
      "TAU,1,,2,2,,0.2578186430337196,0.7017353391325484,0.040446017833732056\n"
      "TAU,1,,2,3,,0.23629941758395093,0.1527949861214298,0.6109055962946194\n"
      "RHO,1,SAD1,1,,1,0.4010580046774487,0.21487661298196734,0.9023191288024215\n"
      "RHO,1,SLEEP1,1,,1,1e-20,0.11193153760900686,0.7603761646977217\n"
      "RHO,1,TIRED1,1,,1,0.45231380884253575,0.3887160957378558,0.9221459478343518\n"
      "RHO,1,SAD1,1,,2,0.5989419953225514,0.7851233870180326,0.09768087119757843\n"
      "RHO,1,SLEEP1,1,,2,1.0,0.8880684623909932,0.23962383530227827\n"
      "RHO,1,TIRED1,1,,2,0.5476861911574643,0.6112839042621442,0.07785405216564832\n"
      "RHO,1,SAD2,2,,1,4.20172305741007e-103,0.47524487953897615,0.8625242199136828\n"
      "RHO,1,SLEEP2,2,,1,0.4821339857126206,0.24584901950746846,0.8289458594326374\n"
      "RHO,1,TIRED2,2,,1,0.5588989515311941,1.0,0.9133737225811592\n"
      "RHO,1,SAD2,2,,2,1.0,0.5247551204610239,0.13747578008631728\n"
      "RHO,1,SLEEP2,2,,2,0.5178660142873793,0.7541509804925315,0.1710541405673626\n"
      "RHO,1,TIRED2,2,,2,0.4411010484688059,1e-20,0.08662627741884088\n"
      "RHO,1,SAD3,3,,1,0.5276996001353214,0.3033329211329413,0.9471553056257505\n"
      "RHO,1,SLEEP3,3,,1,1.0,2.9919689108972886e-50,0.8719886458054914\n"
      "RHO,1,TIRED3,3,,1,0.5814399543669633,0.3899934981098531,0.9526796286522649\n"
      "RHO,1,SAD3,3,,2,0.4723003998646787,0.6966670788670587,0.05284469437424957\n"
      "RHO,1,SLEEP3,3,,2,1.435862467785772e-40,1.0,0.12801135419450865\n"
      "RHO,1,TIRED3,3,,2,0.4185600456330368,0.6100065018901469,0.0473203713477351\n");
  ASSERT_EQ(run(step("start=st outest=e", "")), 0) << log();
  EXPECT_NE(listing().find("The model did not converge in 5000 iterations."), std::string::npos) << listing();
  EXPECT_NE(log().find("It is the probability of category 1 of SLEEP1 in status 1, now "), std::string::npos) << log();

  ASSERT_EQ(run(step("start=st outest=e", "maxiter 100000;")), 0) << log();
  ASSERT_NE(listing().find("The model converged in"), std::string::npos) << listing();
  // The local maximum at the top of that climb: an outside forward-algorithm check of these
  // estimates gives -2104.836075, with a negative one-sided slope at every free value at 0. The
  // point where the criterion is first met, with that probability next to 0, is at -2104.846680.
  EXPECT_NEAR(loglik("e"), -2104.836075, 1e-5);
}

}  // namespace
