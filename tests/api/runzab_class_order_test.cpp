// Standard errors of models with a class that has no members in some group, fitted through runzab
// with the classes numbered several ways (the empty class first, in the middle, last): each
// order against the inverse of a brute-force Hessian with only the boundary values held
// (held_hessian.h, the sandwich with WEIGHT or CLUSTERS), and the orders against one another.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/api/held_hessian.h"
#include "tests/api/zab_harness.h"

namespace zoq::apitest {
namespace {

enum class design { plain, weighted, clustered };

struct order_case {
  const char* name;
  int nc, nstr;
  bool measurement;      // MEASUREMENT GROUP
  design survey;
  bool empty_in_group_1;  // the empty class has no members in group 1 either
  // Restriction codes in the natural order (the empty class last), set after the draw.
  void (*codes)(zab_problem&) = nullptr;
  // The data drawn with every group's rows alike, as without MEASUREMENT GROUP codes may hold them.
  bool rows_alike = false;
};

constexpr std::array<int, 5> kCategories{3, 3, 4, 3, 2};

// Cell of rho (all 0-based) in the natural order.
size_t cell(const zab_problem& p, int j, int c, int k, int g) { return p.ri(j + 1, c + 1, k + 1, g + 1); }

// The natural order's model: the last class, E, alone answers category 3 of item 1, mostly,
// and has no members in group 2 (nor in group 1 where asked), where nobody gives that answer;
// the other classes favour a category of their own on the other items.
void truth(const order_case& oc, zab_problem& p) {
  const int e = p.nc - 1;
  p.gamma_start.assign(p.n_gamma(), 0.0);
  for (int g = 0; g < p.nstr; ++g) {
    const bool absent = g > 0 || oc.empty_in_group_1;
    double s = 0.0;
    for (int c = 0; c < p.nc; ++c)
      s += p.gamma_start[size_t(c + p.nc * g)] = c == e ? (absent ? 0.0 : 0.3) : 0.5 + 0.2 * ((c + g) % 3);
    for (int c = 0; c < p.nc; ++c) p.gamma_start[size_t(c + p.nc * g)] /= s;
  }
  p.rho_start.assign(p.n_rho(), 0.0);
  for (int g = 0; g < p.nstr; ++g)
    for (int c = 0; c < p.nc; ++c)
      for (int j = 0; j < p.nci; ++j) {
        const int n = p.nrc[size_t(j)];
        double s = 0.0;
        for (int k = 0; k < n; ++k) {
          double v = k == (c + 2 * j + g * (1 - int(oc.measurement || oc.rows_alike))) % n ? 2.5 : 0.35 + 0.1 * k;
          if (j == 0) v = c == e ? (k == 2 ? 0.7 : 0.15) : (k == 2 ? 0.0 : v);
          s += p.rho_start[cell(p, j, c, k, g)] = v;
        }
        for (int k = 0; k < n; ++k) p.rho_start[cell(p, j, c, k, g)] /= s;
      }
}

zab_problem drawn(const order_case& oc, int n, uint64_t seed) {
  zab_problem p;
  p.nci = int32_t(kCategories.size());
  p.nrc.assign(kCategories.begin(), kCategories.end());
  p.nrcmax = 4;
  p.nc = oc.nc;
  p.nstr = oc.nstr;
  p.nkase = n;
  p.rho_equal_across_strata = oc.measurement ? 0xFF : 0;
  p.maxiter = 20000;
  p.criterion = 1e-11;
  p.no_class_sort = 0xFF;
  truth(oc, p);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  p.strata.resize(size_t(n));
  p.y.assign(size_t(n) * p.nci, 0);
  p.weight.assign(size_t(n), 1.0);
  p.clusters.assign(size_t(n), 0);
  for (int i = 0; i < n; ++i) {
    const int g = i % p.nstr;
    p.strata[size_t(i)] = g + 1;
    // Clusters of 6 cases within a group; weights from 0.5 to 2.
    if (oc.survey == design::clustered) p.clusters[size_t(i)] = 1 + (i / (6 * p.nstr)) * p.nstr + g;
    if (oc.survey == design::weighted) p.weight[size_t(i)] = 0.5 + 1.5 * u(rng);
    double w = u(rng);
    int c = 0;
    while (c + 1 < p.nc && (w -= p.gamma_start[size_t(c + p.nc * g)]) > 0.0) ++c;
    for (int j = 0; j < p.nci; ++j) {
      double v = u(rng);
      int k = 0;
      while (k + 1 < p.nrc[size_t(j)] && (v -= p.rho_start[cell(p, j, c, k, g)]) > 0.0) ++k;
      p.y[size_t(i) + size_t(n) * j] = k + 1;
    }
  }
  p.use_weight = oc.survey == design::weighted ? 0xFF : 0;
  const std::vector<double> gamma = p.gamma_start, rho = p.rho_start;
  p.shape();
  // Started from the truth, E's size at 0 where it has no members (where it stays), the rows
  // lifted off their zeros so that the fit finds them.
  p.gamma_start = gamma;
  p.rho_start = rho;
  for (int g = 0; g < p.nstr; ++g)
    for (int c = 0; c < p.nc; ++c)
      for (int j = 0; j < p.nci; ++j) {
        double s = 0.0;
        for (int k = 0; k < p.nrc[size_t(j)]; ++k) s += p.rho_start[cell(p, j, c, k, g)] += 0.01;
        for (int k = 0; k < p.nrc[size_t(j)]; ++k) p.rho_start[cell(p, j, c, k, g)] /= s;
      }
  if (oc.codes) oc.codes(p);
  return p;
}

// The problem with its classes renumbered: class c of `p` becomes class at[c].
zab_problem renumbered(const zab_problem& p, const std::vector<int>& at) {
  zab_problem q = p;
  for (int g = 0; g < p.nstr; ++g)
    for (int c = 0; c < p.nc; ++c) {
      const size_t from = size_t(c + p.nc * g), to = size_t(at[size_t(c)] + p.nc * g);
      q.gamma_start[to] = p.gamma_start[from];
      q.gamma_restrictions[to] = p.gamma_restrictions[from];
      for (int j = 0; j < p.nci; ++j)
        for (int k = 0; k < p.nrc[size_t(j)]; ++k) {
          q.rho_start[cell(p, j, at[size_t(c)], k, g)] = p.rho_start[cell(p, j, c, k, g)];
          q.rho_restrictions[cell(p, j, at[size_t(c)], k, g)] = p.rho_restrictions[cell(p, j, c, k, g)];
        }
    }
  return q;
}

// The orders: the empty class (the natural order's last) first, in the middle, last; the
// others keep their order.
std::vector<std::vector<int>> orders(int nc) {
  std::vector<std::vector<int>> out;
  for (int pos : {0, nc / 2, nc - 1}) {
    std::vector<int> at(static_cast<size_t>(nc));
    for (int c = 0; c + 1 < nc; ++c) at[size_t(c)] = c < pos ? c : c + 1;
    at[size_t(nc - 1)] = pos;
    out.push_back(at);
  }
  return out;
}

void code_row(zab_problem& p, int j, int c, int g, std::vector<int32_t> v) {
  for (size_t k = 0; k < v.size(); ++k) p.rho_restrictions[cell(p, j, c, int(k), g)] = v[k];
}

// Row (j, c, g) started with its first categories at `lead`, the others scaled to what these leave.
void lead_row(zab_problem& p, int j, int c, int g, const std::vector<double>& lead) {
  const int n = p.nrc[size_t(j)], m = int(lead.size());
  double rest = 0.0, left = 1.0;
  for (int k = m; k < n; ++k) rest += p.rho_start[cell(p, j, c, k, g)];
  for (int k = 0; k < m; ++k) left -= p.rho_start[cell(p, j, c, k, g)] = lead[size_t(k)];
  for (int k = m; k < n; ++k) p.rho_start[cell(p, j, c, k, g)] *= left / rest;
}

// In group g, the empty class's row of item 3 has no free cell: two fixed values and one label
// twice, which that row settles, and which a row of class 1 with members shares.
void settled_without_members(zab_problem& p, int g) {
  const int e = p.nc - 1;
  const double a = 0.5 * (p.rho_start[cell(p, 2, e, 0, g)] + p.rho_start[cell(p, 2, e, 1, g)]);
  lead_row(p, 2, e, g, {a, a});
  code_row(p, 2, e, g, {2, 2, 0, 0});
  lead_row(p, 2, 0, g, {a});
  code_row(p, 2, 0, g, {2, 1, 1, 1});
}

std::vector<order_case> cases() {
  return {
      {"one_group", 3, 1, false, design::plain, true},
      {"one_group_weighted", 3, 1, false, design::weighted, true},
      {"one_group_clustered", 3, 1, false, design::clustered, true},
      {"measurement_group", 3, 2, true, design::plain, false},
      {"groups_with_rows_of_their_own", 3, 2, false, design::plain, false},
      {"measurement_group_weighted", 3, 2, true, design::weighted, false},
      {"groups_with_rows_of_their_own_weighted", 3, 2, false, design::weighted, false},
      {"measurement_group_clustered", 3, 2, true, design::clustered, false},
      // RESTRICT=: every row of group 2 under the label of group 1's (the empty class's rows
      // follow group 1's, with their standard errors), and a value fixed beside free ones. Drawn
      // with group 2's rows those of group 1: drawn with rows of its own, group 2's subjects of
      // class 2 answer as the empty class's labelled rows do, and the maximum gives it members.
      {"labels_across_groups", 3, 2, false, design::plain, false,
       [](zab_problem& p) {
         int label = 2;
         for (int c = 0; c < p.nc; ++c)
           for (int j = 1; j < p.nci; ++j)
             for (int k = 0; k < p.nrc[size_t(j)]; ++k, ++label)
               for (int g : {0, 1}) {
                 p.rho_restrictions[cell(p, j, c, k, g)] = label;
                 p.rho_start[cell(p, j, c, k, g)] = p.rho_start[cell(p, j, c, k, 0)];
               }
       },
       true},
      {"fixed_value_beside_free_ones", 3, 2, false, design::plain, false,
       [](zab_problem& p) {
         code_row(p, 2, 1, 0, {1, 1, 1, 0});
         double free = 0.0;
         for (int k = 0; k < 3; ++k) free += p.rho_start[cell(p, 2, 1, k, 0)];
         for (int k = 0; k < 3; ++k) p.rho_start[cell(p, 2, 1, k, 0)] *= 0.9 / free;
         p.rho_start[cell(p, 2, 1, 3, 0)] = 0.1;
       }},
      // Class sizes tied across the groups on a class with members, the others free.
      {"class_size_tied_across_groups", 3, 2, true, design::plain, false,
       [](zab_problem& p) {
         p.gamma_restrictions = {2, 1, 1, 2, 1, 1};
         p.gamma_start[3] = p.gamma_start[0];
         p.gamma_start[4] = 1.0 - p.gamma_start[0] - p.gamma_start[5];
       }},
      // A row of the empty class without a free cell: it settles a label that a row with members
      // shares (with one group, and with MEASUREMENT GROUP where the class is empty in both), or
      // ties two labels of rows with members to one sum, and so holds them as the M-steps do.
      {"label_settled_by_a_row_without_members", 3, 1, false, design::plain, true,
       [](zab_problem& p) { settled_without_members(p, 0); }},
      {"label_settled_by_a_row_without_members_with_measurement_group", 3, 2, true, design::plain, true,
       [](zab_problem& p) {
         for (int g : {0, 1}) settled_without_members(p, g);
       }},
      {"labels_linked_by_a_row_without_members", 3, 2, false, design::plain, false,
       [](zab_problem& p) {
         const int e = p.nc - 1;
         const double a = p.rho_start[cell(p, 2, e, 0, 1)], b = p.rho_start[cell(p, 2, e, 1, 1)];
         code_row(p, 2, e, 1, {2, 3, 0, 0});
         lead_row(p, 2, e, 0, {a});
         code_row(p, 2, e, 0, {2, 1, 1, 1});
         lead_row(p, 2, 0, 0, {b});
         code_row(p, 2, 0, 0, {3, 1, 1, 1});
       }},
  };
}

class RunZabClassOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(RunZabClassOrder, ErrorsDoNotDependOnHowTheClassesAreNumbered) {
  const order_case& oc = GetParam();
  const zab_problem natural = drawn(oc, 900 * oc.nstr, 43);
  const std::vector<std::vector<int>> ats = orders(oc.nc);
  std::vector<zab_problem> fits;
  for (const std::vector<int>& at : ats) {
    SCOPED_TRACE(::testing::Message() << "the empty class numbered " << at.back() + 1);
    zab_problem p = renumbered(natural, at);
    p.call();
    ASSERT_EQ(p.error_flag, 0) << p.message();
    ASSERT_EQ(p.converged, 0xFF);
    ASSERT_EQ(p.se_valid, 0xFF) << p.message();
    const std::array<int, 3> seen = expect_held_hessian(p, 1e-4);
    EXPECT_GT(seen[0], 0);
    // The empty class's size in each group where it has none, and what lies at 0 beside it.
    EXPECT_GE(seen[1], 1);
    for (int g = 0; g < p.nstr; ++g)
      if (g > 0 || oc.empty_in_group_1) {
        EXPECT_EQ(p.gamma_se[size_t(at.back() + p.nc * g)], -1.0) << "group " << g + 1;
        for (int c = 0; c + 1 < p.nc; ++c) EXPECT_GT(p.gamma_se[size_t(at[size_t(c)] + p.nc * g)], 0.0);
      }
    fits.push_back(std::move(p));
  }
  // Every class's figures alike in every order, missing ones missing alike.
  const zab_problem& first = fits.front();
  for (size_t o = 1; o < fits.size(); ++o)
    for (int g = 0; g < first.nstr; ++g)
      for (int c = 0; c < first.nc; ++c) {
        const int a = ats.front()[size_t(c)], b = ats[o][size_t(c)];
        SCOPED_TRACE(::testing::Message() << "order " << o << " class " << c + 1 << " group " << g + 1);
        auto alike = [](double x, double y) {
          if (x < 0.0 || y < 0.0) return x == y;
          return std::fabs(x - y) <= 1e-6 * std::max(x, y);
        };
        EXPECT_PRED2(alike, first.gamma_se[size_t(a + first.nc * g)], fits[o].gamma_se[size_t(b + first.nc * g)]);
        for (int j = 0; j < first.nci; ++j)
          for (int k = 0; k < first.nrc[size_t(j)]; ++k)
            EXPECT_PRED2(alike, first.rho_se[cell(first, j, a, k, g)], fits[o].rho_se[cell(first, j, b, k, g)])
                << "item " << j + 1 << " category " << k + 1;
      }
}

INSTANTIATE_TEST_SUITE_P(Models, RunZabClassOrder, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<order_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zoq::apitest
