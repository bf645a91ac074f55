// Imputation steps of a data augmentation cycle: missing answers from the item-response
// probabilities, classes and statuses from the posteriors. Every variate comes from the run's
// one generator state, in a fixed order, so a run is reproducible from its seeds.
#include "core/augmentation/augment.h"
#include "core/errors/report.h"
#include "core/numerics/random_generator.h"

namespace zoq::estimation {

namespace {

bool uniform(daworkspace& dw, double& u, error_type& err) {
  if (zoq::random_generator::ran_genunf(dw.random_state, 0.0, 1.0, u, err) == 0) return true;
  report_error(err, std::nullopt, {"Unable to generate random uniform."});
  return false;
}

// The first index 1..K whose running sum of p(k) reaches u; K when none does (what the
// probabilities lack of 1 falls on the last index).
template <class P>
int32_t inverse_draw(double u, int32_t K, P p) {
  double sum = 0.0;
  for (int32_t k = 1; k <= K; ++k) {
    sum += p(k);
    if (sum >= u) return k;
  }
  return K;
}

bool in_range(int32_t v, int32_t hi) { return v >= 1 && v <= hi; }

}  // namespace

int32_t istep_impute_items(const mlworkspace& w, daworkspace& dw, error_type& err) {
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t f = 1; f <= w.nkase_by_str(g); ++f) {
      const int32_t i = w.kase_by_str(f, g);
      const int32_t c = dw.imputed_cls(i);
      for (int32_t j = 1; j <= w.nci; ++j) {
        const int32_t y = w.ciy(i, j);
        if (y > 0) {
          dw.ciy_imp(i, j) = y;
          continue;
        }
        double u = 0.0;
        if (!uniform(dw, u, err)) return -1;
        const int32_t K = w.nrc(j);
        if (K <= 0 || !in_range(c, w.nc)) continue;
        dw.ciy_imp(i, j) = inverse_draw(u, K, [&](int32_t k) { return w.old_rho(j, c, k, g); });
      }
      for (int32_t t = 1; t <= w.nt && w.ni >= 1; ++t) {
        const int32_t s = dw.imputed_sta(i, t);
        for (int32_t j = 1; j <= w.ni; ++j) {
          const int32_t y = w.siy(i, j, t);
          if (y > 0) {
            dw.siy_imp(i, j, t) = y;
            continue;
          }
          double u = 0.0;
          if (!uniform(dw, u, err)) return -1;
          const int32_t K = w.nrs(j);
          if (K <= 0 || !in_range(c, w.nc) || !in_range(s, w.ns)) continue;
          dw.siy_imp(i, j, t) =
              inverse_draw(u, K, [&](int32_t k) { return w.old_big_rho(j, s, k, t, c, g); });
        }
      }
    }
  return 0;
}

int32_t impute_classes_and_statuses(const mlworkspace& w, daworkspace& dw, error_type& err) {
  for (int32_t i = 1; i <= w.nkase; ++i) {
    double u = 0.0;
    if (!uniform(dw, u, err)) return -1;
    if (w.nc >= 1)
      dw.imputed_cls(i) = inverse_draw(u, w.nc, [&](int32_t c) { return w.post_cls(i, c); });
    const int32_t c = dw.imputed_cls(i);
    if (!uniform(dw, u, err)) return -1;
    if (w.ns >= 1)
      dw.imputed_sta(i, 1) = inverse_draw(
          u, w.ns, [&](int32_t s) { return w.post_cls_sta(i, c, s, 1) / w.post_cls(i, c); });
    for (int32_t t = 1; t <= w.nt - 1; ++t) {
      if (!uniform(dw, u, err)) return -1;
      if (w.ns < 1) continue;
      const int32_t q = dw.imputed_sta(i, t);
      dw.imputed_sta(i, t + 1) = inverse_draw(u, w.ns, [&](int32_t s) {
        return w.post_cls_adj_sta(i, c, q, s, t) / w.post_cls_sta(i, c, q, t);
      });
    }
  }
  return 0;
}

}  // namespace zoq::estimation
