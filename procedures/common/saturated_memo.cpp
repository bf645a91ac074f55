#include "procedures/common/saturated_memo.h"

namespace zoq::proc {
namespace {

struct kept_table {
  bool used = false;
  digest_value key{};
  double loglik = 0.0, mcar_g2 = 0.0;
  int32_t df = 0;
};

// A run that moves between a few tables (each data set, or its items one way and another) keeps
// them all; past that the oldest makes room.
constexpr int kSlots = 8;
kept_table kept[kSlots];
int next_slot = 0;

kept_table* find(const digest_value& key) {
  for (kept_table& k : kept)
    if (k.used && k.key == key) return &k;
  return nullptr;
}

}  // namespace

saturated_plan plan_saturated(const digest_value& key, double& cat_loglik, double& cat_g2,
                              int32_t& cat_df) {
  const kept_table* k = find(key);
  if (k == nullptr) return {ZOQCORE_SATURATED_FIT, key, true};
  cat_loglik = k->loglik;
  cat_g2 = k->mcar_g2;
  cat_df = k->df;
  return {ZOQCORE_SATURATED_GIVEN, key, true};
}

void keep_saturated(const saturated_plan& plan, bool fit_stats_valid, bool overflow,
                    double cat_loglik, double cat_g2, int32_t cat_df) {
  if (!plan.keyed || plan.mode != ZOQCORE_SATURATED_FIT || !fit_stats_valid || overflow) return;
  kept_table* k = find(plan.key);
  if (k == nullptr) {
    k = &kept[next_slot];
    next_slot = (next_slot + 1) % kSlots;
  }
  *k = {true, plan.key, cat_loglik, cat_g2, cat_df};
}

}  // namespace zoq::proc
