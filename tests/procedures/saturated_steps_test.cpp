// The saturated model of an incomplete table across the steps of a run: a step asks the library
// for it only where its listing or OUTEST= shows what rests on it, and steps on the same table
// (answers, categories, groups, frequencies, weights) take the one an earlier step fitted. The
// stand-in library records what each call asked for; the real one is held to a fresh run.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/zoqcore.h"
#include "procedures/common/table_digest.h"
#include "tests/procedures/zab_test_support.h"

namespace {


std::string hex(const zoq::proc::digest_value& d) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The published SHA-256 test vectors, fed whole and in uneven pieces.
TEST(TableDigest, GivesThePublishedDigests) {
  const struct {
    std::string text;
    int repeat;
    const char* digest;
  } cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    std::string all;
    for (int i = 0; i < c.repeat; ++i) all += c.text;
    zoq::proc::table_digest whole, pieces;
    whole.add(all.data(), all.size());
    for (size_t at = 0, step = 1; at < all.size(); at += step, step = step % 97 + 13)
      pieces.add(all.data() + at, std::min(step, all.size() - at));
    EXPECT_EQ(hex(whole.finish()), c.digest) << c.text.substr(0, 10);
    EXPECT_EQ(hex(pieces.finish()), c.digest) << c.text.substr(0, 10);
  }
}

// Every array of up to four values, each from a set that crosses the compact forms' bounds (a
// width of bits, a byte of seven, the whole numbers' range and sign), gets a digest of its own.
TEST(TableDigest, CompactFormsTellEveryArrayApart) {
  const auto all_arrays = [](const auto& values) {
    std::vector<std::vector<typename std::decay_t<decltype(values)>::value_type>> out{{}};
    for (size_t len = 1, from = 0; len <= 4; ++len) {
      const size_t to = out.size();
      for (size_t a = from; a < to; ++a)
        for (const auto v : values) {
          out.push_back(out[a]);
          out.back().push_back(v);
        }
      from = to;
    }
    return out;
  };
  const std::vector<int32_t> ints = {-1, 0, 1, 2, 3, 4, 255, 256};
  const double two53 = 9007199254740992.0;
  const std::vector<double> reals = {0.0, -0.0, 0.5, 1.0, 127.0, 128.0, 16384.0, two53, two53 + 2.0};
  // How many digests the arrays take, each added by add(digest, values, n).
  const auto digests = [](const auto& arrays, const auto& add) {
    std::set<std::string> seen;
    for (const auto& a : arrays) {
      zoq::proc::table_digest d;
      add(d, a.data(), static_cast<int64_t>(a.size()));
      seen.insert(hex(d.finish()));
    }
    return seen.size();
  };
  const auto int_arrays = all_arrays(ints);
  EXPECT_EQ(digests(int_arrays, [](auto& d, auto v, int64_t n) { d.add_small_values(v, n); }),
            int_arrays.size());
  const auto real_arrays = all_arrays(reals);
  EXPECT_EQ(digests(real_arrays, [](auto& d, auto v, int64_t n) { d.add_whole_numbers(v, n); }),
            real_arrays.size());
  // Long arrays, staged in pieces: one value changed anywhere, a piece's edges included, changes
  // the digest.
  std::vector<int32_t> long_ints(10000);
  std::vector<double> long_reals(10000);
  for (size_t i = 0; i < long_ints.size(); ++i) {
    long_ints[i] = static_cast<int32_t>(i * 7 % 5);
    long_reals[i] = static_cast<double>(i * 7919 % 100000);
  }
  std::set<std::string> changed_ints, changed_reals;
  for (const size_t at : {size_t{0}, size_t{2047}, size_t{4095}, size_t{4096}, size_t{8191}, size_t{9999},
                          size_t{10000}}) {
    std::vector<int32_t> i = long_ints;
    std::vector<double> r = long_reals;
    if (at < i.size()) {
      i[at] += 1;
      r[at] += 1.0;
    }
    zoq::proc::table_digest di, dr;
    di.add_small_values(i.data(), static_cast<int64_t>(i.size()));
    dr.add_whole_numbers(r.data(), static_cast<int64_t>(r.size()));
    changed_ints.insert(hex(di.finish()));
    changed_reals.insert(hex(dr.finish()));
  }
  EXPECT_EQ(changed_ints.size(), 7u);
  EXPECT_EQ(changed_reals.size(), 7u);
}

// The compact form of small values is the values' bits laid one after another, low bits first,
// in as many bits as the largest takes, behind the flag of that width and the count: against the
// same stream packed a bit at a time, across widths, the staging's edges and a last part byte.
TEST(TableDigest, SmallValuesGoInAsTheirBitsOneAfterAnother) {
  const struct {
    int32_t most;  // the largest value: the width
    int64_t n;
  } cases[] = {{0, 5},     {1, 1},     {1, 32767}, {1, 32768}, {3, 7},      {3, 16384},
               {3, 16385}, {7, 9363},  {13, 101},  {255, 4095}, {255, 4097}, {8191, 2521},
               {65535, 3}, {2147483647, 1025}, {31, 8}, {63, 1001}, {127, 4679}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    std::vector<int32_t> values(size_t(c.n));
    for (auto& v : values) v = static_cast<int32_t>(rng() % (uint64_t(c.most) + 1));
    values[size_t(c.n / 2)] = c.most;
    int width = 0;
    while ((int64_t{c.most} >> width) != 0) ++width;
    std::vector<uint8_t> bytes((size_t(c.n) * size_t(width) + 7) / 8, 0);
    for (size_t i = 0, bit = 0; i < values.size(); ++i)
      for (int b = 0; b < width; ++b, ++bit)
        if ((values[i] >> b) & 1) bytes[bit / 8] |= uint8_t(1u << (bit % 8));
    zoq::proc::table_digest packed, by_bits;
    packed.add_small_values(values.data(), c.n);
    by_bits.add_count(width);
    by_bits.add_count(c.n);
    by_bits.add(bytes.data(), bytes.size());
    EXPECT_EQ(hex(packed.finish()), hex(by_bits.finish())) << c.most << " x " << c.n;
  }
}

// One call of the stand-in: what it was asked (ZOQCORE_SATURATED_*) and the cat_loglik given.
struct asked {
  int mode;
  double loglik;
};

std::vector<asked> calls(const std::string& file) {
  std::vector<asked> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // strtod, unlike a stream, reads the "nan" of a model given up on.
    char* end = nullptr;
    const int mode = static_cast<int>(std::strtol(line.c_str(), &end, 10));
    out.push_back({mode, std::strtod(end, nullptr)});
  }
  return out;
}

constexpr int kFit = ZOQCORE_SATURATED_FIT, kSkip = ZOQCORE_SATURATED_SKIP,
              kGiven = ZOQCORE_SATURATED_GIVEN;

// Steps of one run, each with what it must ask: a call that fits returns cat_loglik -100 - k
// (k its call's number), and a later step on the same table is given exactly that.
struct step_case {
  std::string step;
  int mode;
  int given_from;  // with GIVEN: the call whose fit it takes
};

// The lines of a listing that rest on the saturated model or sit beside it, in order.
std::vector<std::string> statistic_lines(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line))
    for (const char* key :
         {"Log-likelihood:", "G-squared:", "AIC:", "BIC:", "Degrees of freedom:", "Test for MCAR"})
      if (line.find(key) != std::string::npos) {
        out.push_back(line);
        break;
      }
  return out;
}

class SaturatedSteps : public zoq::testing::zhost_run {
 protected:
  // Steps of one run on the real library, step k writing OUTEST=ek: every statistic (the
  // listings' and OUTEST='s, at full precision) is what the same step gives alone in a run of
  // its own, where it fits the saturated model afresh.
  void expect_fresh_figures(const std::vector<std::string>& steps) {
    std::string program;
    for (const std::string& s : steps) program += s + "\n";
    ASSERT_EQ(run(program), 0) << log();
    const std::vector<std::string> together = statistic_lines(listing());
    std::vector<std::string> outest, alone;
    for (size_t k = 0; k < steps.size(); ++k)
      outest.push_back(read("data/e" + std::to_string(k + 1) + ".csv"));
    for (size_t k = 0; k < steps.size(); ++k) {
      ASSERT_EQ(run(steps[k]), 0) << log();
      const std::vector<std::string> lines = statistic_lines(listing());
      alone.insert(alone.end(), lines.begin(), lines.end());
      EXPECT_EQ(read("data/e" + std::to_string(k + 1) + ".csv"), outest[k]) << steps[k];
    }
    EXPECT_GT(together.size(), 10u);
    EXPECT_EQ(together, alone);
  }

  std::string record() const { return (dir_ / "saturated.txt").string(); }
  // Runs the steps as one program on the stand-in and holds each call to its case.
  void expect_steps(const std::vector<step_case>& steps) {
    ::setenv("ZOQ_STANDIN_SATURATED", record().c_str(), 1);
    std::string program;
    for (const step_case& s : steps) program += s.step + "\n";
    ASSERT_EQ(run(program, true), 0) << log();
    const std::vector<asked> got = calls(record());
    ASSERT_EQ(got.size(), steps.size()) << log();
    for (size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE(steps[k].step);
      EXPECT_EQ(got[k].mode, steps[k].mode);
      if (steps[k].mode == kGiven && steps[k].given_from > 0) {
        EXPECT_EQ(got[k].loglik, -100.0 - steps[k].given_from);
      }
    }
  }
};

TEST_F(SaturatedSteps, ZabAsksWhereShownAndOncePerTable) {
  use_data("small");
  std::string other = read("data/small.csv");
  other.replace(other.find("4,2,,1"), 6, "4,1,,1");  // one answer of the incomplete row differs
  write("data/other.csv", other);
  const std::string m = " items u1-u3; categories 2 2 3; seed 7;";
  expect_steps({
      {"proc zab data=small;" + m + " nclass 2; run;", kFit, 0},
      {"proc zab data=small noprint outest=e;" + m + " nclass 3; run;", kGiven, 1},
      // Nothing shown rests on it.
      {"proc zab data=small noprint outparam=p;" + m + " nclass 3; run;", kSkip, 0},
      {"proc zab data=small noprint outest=e;" + m + " nclass 2; groups g; run;", kFit, 0},
      {"proc zab data=small noprint outest=e; items u1-u2; categories 2 2; nclass 2; seed 7; run;",
       kFit, 0},
      {"proc zab data=small noprint outest=e;" + m + " nclass 2; freq f; run;", kFit, 0},
      {"proc zab data=small noprint outest=e;" + m + " nclass 2; weight w; run;", kFit, 0},
      {"proc zab data=small noprint outest=e orig_weights;" + m + " nclass 2; weight w; run;",
       kFit, 0},
      {"proc zab data=other noprint outest=e;" + m + " nclass 2; run;", kFit, 0},
      {"proc zab data=small;" + m + " nclass 4; run;", kGiven, 1},
      {"proc zab data=small noprint outest=e;" + m + " nclass 3; groups g; run;", kGiven, 4},
      {"proc zab data=other noprint outest=e;" + m + " nclass 3; run;", kGiven, 9},
  });
  // The listings of the first step and the tenth show the value the first fitted.
  const std::string lst = listing();
  const std::string mcar = "      Log-likelihood:      -101.00";
  const size_t first = lst.find(mcar);
  ASSERT_NE(first, std::string::npos) << lst;
  EXPECT_NE(lst.find(mcar, first + 1), std::string::npos) << lst;
}

// A saturated model given up on is not asked for again, and each step that shows it warns.
TEST_F(SaturatedSteps, ZabWarnsOfAModelGivenUpOnInEveryStepThatShowsIt) {
  use_data("small");
  ::setenv("ZOQ_STANDIN_RESULTS", "saturated=0", 1);
  const std::string m = " items u1-u3; categories 2 2 3; seed 7; run;";
  expect_steps({
      {"proc zab data=small noprint outest=e; nclass 2;" + m, kFit, 0},
      {"proc zab data=small noprint outparam=p; nclass 2;" + m, kSkip, 0},
      {"proc zab data=small noprint outest=e; nclass 3;" + m, kGiven, 0},
  });
  EXPECT_TRUE(std::isnan(calls(record())[2].loglik));
  const std::string text = log();
  const std::string warning = "WARNING: The saturated model of the items with missing answers";
  const size_t first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  const size_t second = text.find(warning, first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, second + 1), std::string::npos) << text;
}

TEST_F(SaturatedSteps, ZoqAsksWhereShownAndOncePerTable) {
  use_data("zoq_small");
  const std::string m = " items A1--B3; ntimes 3; categories 2 3; seed 3; run;";
  expect_steps({
      {"proc zoq data=zoq_small; nstatus 2;" + m, kFit, 0},
      {"proc zoq data=zoq_small noprint outest=e; nstatus 3;" + m, kGiven, 1},
      {"proc zoq data=zoq_small noprint outparam=p; nstatus 2;" + m, kSkip, 0},
      {"proc zoq data=zoq_small noprint outest=e; nstatus 2; groups g;" + m, kFit, 0},
      {"proc zoq data=zoq_small noprint outest=e; nstatus 2; freq f;" + m, kFit, 0},
      {"proc zoq data=zoq_small noprint outest=e; items B1 A1 B2 A2 B3 A3; categories 3 2;"
       " ntimes 3; nstatus 2; seed 3; run;",
       kFit, 0},
      {"proc zoq data=zoq_small outest=e; nstatus 3; groups g;" + m, kGiven, 4},
  });
}

TEST_F(SaturatedSteps, ZabStepsOfARunShowWhatFreshRunsShow) {
  use_data("election");
  const std::string m = " items moralg caresg knowg; categories 4 4 4; seed 3;";
  expect_fresh_figures({
      "proc zab data=election outest=e1;" + m + " nclass 2; run;",
      "proc zab data=election noprint outest=e2;" + m + " nclass 3; run;",
      "proc zab data=election noprint outest=e3;" + m + " nclass 2; groups party; run;",
      "proc zab data=election outest=e4;" + m + " nclass 3; groups party; run;",
      "proc zab data=election outest=e5;" + m + " nclass 4; run;",
  });
}

TEST_F(SaturatedSteps, ZoqStepsOfARunShowWhatFreshRunsShow) {
  use_data("zoq_sim");
  const std::string m = " items i1t1--i3t3; ntimes 3; categories 2 2 3; seed 5;";
  expect_fresh_figures({
      "proc zoq data=zoq_sim outest=e1;" + m + " nstatus 2; run;",
      "proc zoq data=zoq_sim noprint outest=e2;" + m + " nstatus 3; run;",
      "proc zoq data=zoq_sim outest=e3;" + m + " nstatus 3; run;",
  });
}

}  // namespace
