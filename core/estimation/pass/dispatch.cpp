// Which kernel runs, what it gathers and what it keeps: every E-step and EM iteration asks here.
#include <cstdint>

#include "core/estimation/case_blocks.h"
#include "core/estimation/em.h"
#include "core/estimation/pass/kernels.h"
#include "core/estimation/pass/pass.h"
#include "core/estimation/pass/sink.h"

namespace zoq::estimation {

namespace {

// Doubles of each status family's numerator in one group.
struct family_lengths {
  int64_t brho, delta, tau;
};

family_lengths lengths_of(const mlworkspace& w) {
  const int64_t ns = w.ns, nc = w.nc, ntr = w.nt > 1 ? w.nt - 1 : 0;
  return {int64_t{w.ni} * ns * w.nrsmax * w.nt * nc, ns * nc, ns * ns * ntr * nc};
}

// Whether the separate sum of `len` doubles cuts the cases as the pass does.
bool same_chunks(const mlworkspace& w, int64_t len) { return pass_chunks(w, len).same_as(pass_chunks(w)); }

// A model with status items: what the forward-backward pass can gather.
void times_sums(const mlworkspace& w, pass_request& q) {
  const bool statuses = w.ni >= 1 && w.ns >= 2, moves = statuses && w.nt >= 2;
  const family_lengths len = lengths_of(w);
  q.group_delta = statuses && w.ncov_delta <= 0;
  q.group_tau = moves && w.ncov_tau <= 0;
  q.delta = q.group_delta && same_chunks(w, len.delta);
  q.tau = q.group_tau && same_chunks(w, len.tau);
  // Status items held equal across groups are summed over every case in case order.
  const bool pooled = static_cast<bool>(w.big_rho_equal_across_strata) && w.nstr >= 2;
  q.big_rho = w.ni >= 1 && !pooled && same_chunks(w, len.brho);
  // The chunk sums stay within a bound: the status items' go first, then the transitions'.
  const int64_t chunks = pass_chunks(w).total();
  auto width = [&] { return (q.big_rho ? len.brho : 0) + (q.delta ? len.delta : 0) + (q.tau ? len.tau : 0); };
  if (q.big_rho && chunks * slot_stride(width()) > 4 * kCaseSums.scratch) q.big_rho = false;
  if (q.tau && chunks * slot_stride(width()) > 4 * kCaseSums.scratch) q.tau = false;
  // Posteriors only for the M-steps that read them.
  q.post_sta = !q.big_rho || (statuses && !q.delta);
  q.post_adj = moves && !q.tau;
}

}  // namespace

pass_request estep_request(const mlworkspace& w, posteriors_kept kept) {
  pass_request q;
  q.kernel = latent_class_only(w) ? pass_kernel::latent_class : pass_kernel::times;
  q.post_sta = kept.statuses;
  q.post_adj = kept.pairs;
  return q;
}

pass_request iteration_request(const mlworkspace& w) {
  pass_request q;
  if (latent_class_only(w)) {
    q.kernel = pass_kernel::latent_class;
    // Item-response values held equal across groups take their counts from every case with
    // each group's own old values: the separate M-step.
    q.rho = !(static_cast<bool>(w.rho_equal_across_strata) && w.nstr >= 2);
    // Class posteriors kept only for a regression M-step.
    const bool regression = w.ncov >= 1 && w.nc >= 2;
    q.post_cls = q.post_sta = q.post_adj = !q.rho || regression;
    return q;
  }
  if (w.ni < 1) return q;
  times_sums(w, q);
  return q;
}

int32_t run_pass(mlworkspace& w, const pass_request& q, error_type& err) {
  if (w.nkase <= 0) {
    w.loglik = 0.0;
    return 0;
  }
  if (q.kernel == pass_kernel::latent_class) return lca_pass(w, q, err);
  return times_pass(w, q, err);
}

int32_t estep(mlworkspace& w, error_type& err, posteriors_kept kept) {
  return run_pass(w, estep_request(w, kept), err);
}

}  // namespace zoq::estimation
