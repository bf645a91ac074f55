// The pass over the cases of models with status items: tables and one-byte answers laid out for
// run_chunk, each group's cases cut into chunks on the fit's team, then the log-likelihood and
// the numerators summed in the fixed order of the chunks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/errors/report.h"
#include "core/estimation/case_blocks.h"
#include "core/estimation/pass/answers.h"
#include "core/estimation/pass/kernels.h"
#include "core/estimation/pass/sink.h"
#include "core/estimation/pass/times_layout.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

// The folder's own layout and kernels of the forward-backward pass.
using namespace detail;
using dynamic_allocation::alloc;

namespace {

int64_t round_to_line(int64_t n) { return (n + kSlotLine - 1) / kSlotLine * kSlotLine; }

// Doubles of each numerator's sums in one group.
struct family_lengths {
  int64_t brho, delta, tau;
};

family_lengths lengths_of(const mlworkspace& w) {
  const int64_t ns = w.ns, nc = w.nc, ntr = w.nt > 1 ? w.nt - 1 : 0;
  return {int64_t{w.ni} * ns * w.nrsmax * w.nt * nc, ns * nc, ns * ns * ntr * nc};
}

// The one-byte answers (case-major) and, with a table of emissions, each case's answer pattern
// at each time (the pattern of answers y numbered sum_it y(it) * prod_{j < it} (nrs(j) + 1));
// made when their scratch is new: it is kept while the answers stay the same. An answer outside
// 1..categories counts as missing, as in the emissions.
int32_t answers_and_patterns(mlworkspace& w, int64_t npat, error_type& err) {
  const int64_t n = w.nkase, nt = w.nt, ni = w.ni, ncol = int64_t{w.nci} + ni * nt;
  bool fresh = false;
  uint8_t* const out = w.scratch.exactly<uint8_t>(scratch_piece::times_answers, n * ncol, fresh, err);
  if (out == nullptr) return -1;
  bool refill = fresh;
  uint16_t* const p = npat > 0 ? w.scratch.exactly<uint16_t>(scratch_piece::times_patterns, n * nt, fresh, err) : nullptr;
  if (npat > 0 && p == nullptr) return -1;
  refill = refill || (npat > 0 && fresh);
  if (!refill) return 0;
  const int32_t* nrc = w.nrc.data();
  const int32_t* nrs = w.nrs.data();
  const int64_t nci = w.nci;
  case_major_answers(w.answers(), n, ncol,
                     [=](int64_t j) { return j < nci ? nrc[j] : nrs[(j - nci) % ni]; }, out);
  if (npat <= 0) return 0;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t t = 0; t < nt; ++t) {
      const uint8_t* yt = out + ncol * i + w.nci + ni * t;
      int64_t q = 0;
      for (int64_t it = ni - 1; it >= 0; --it) q = q * (int64_t{w.nrs.data()[it]} + 1) + yt[it];
      p[t + nt * i] = static_cast<uint16_t>(q);
    }
  return 0;
}

// Item-response tables with the latent index fastest and a row of ones for a missing answer; the
// status items' probabilities at least the floor.
void lay_tables(const mlworkspace& w, const times_layout& a, double* rho_t, double* brho_t) {
  const int64_t nc = a.nc, ns = a.ns, nt = a.nt, nci = a.nci, ni = a.ni, nstr = w.nstr;
  if (nci > 0) {
    const int64_t nrcmax = w.nrcmax;
    const double* in = w.old_rho.data();
    const int64_t r_c = nci, r_k = r_c * nc, r_g = r_k * nrcmax;
    for (int64_t g = 0; g < nstr; ++g)
      for (int64_t j = 0; j < nci; ++j) {
        double* t = rho_t + nc * a.k1c * (j + nci * g);
        for (int64_t c = 0; c < nc; ++c) t[c] = 1.0;
        for (int64_t k = 0; k < nrcmax; ++k)
          for (int64_t c = 0; c < nc; ++c) t[nc * (k + 1) + c] = in[j + r_c * c + r_k * k + r_g * g];
      }
  }
  if (ni > 0) {
    const int64_t nrsmax = w.nrsmax;
    const double* in = w.old_big_rho.data();
    const int64_t b_s = ni, b_k = b_s * ns, b_t = b_k * nrsmax, b_c = b_t * nt, b_g = b_c * nc;
    for (int64_t g = 0; g < nstr; ++g)
      for (int64_t c = 0; c < nc; ++c)
        for (int64_t t = 0; t < nt; ++t)
          for (int64_t it = 0; it < ni; ++it) {
            double* tb = brho_t + ns * a.k1s * (it + ni * (t + nt * (c + nc * g)));
            for (int64_t s = 0; s < ns; ++s) tb[s] = 1.0;
            for (int64_t k = 0; k < nrsmax; ++k)
              for (int64_t s = 0; s < ns; ++s)
                tb[ns * (k + 1) + s] = floored(in[it + b_s * s + b_k * k + b_t * t + b_c * c + b_g * g]);
          }
  }
}

// A group family's probabilities (len of them) at least the floor, into out.
const double* lay_floored(const double* in, int64_t len, double* out) {
  if (in == nullptr) return nullptr;
  for (int64_t e = 0; e < len; ++e) out[e] = floored(in[e]);
  return out;
}

// Answer patterns of one time worth a table of emissions: few next to the cases, so that
// building the table costs less than the products it saves.
int64_t pattern_count(const mlworkspace& w) {
  if (w.ni < 2) return 0;
  int64_t p = 1;
  for (int32_t it = 0; it < w.ni; ++it) {
    p *= int64_t{w.nrs.data()[it]} + 1;
    if (p > 4096) return 0;
  }
  return p * w.nt * w.nc * w.nstr <= w.nkase ? p : 0;
}

// The emissions of every answer pattern: each status's product over the items in item order, as
// the lanes compute it.
void lay_patterns(const mlworkspace& w, const times_layout& a, double* etab) {
  const int64_t ns = a.ns, ni = a.ni, np = a.npat;
  const int64_t ntabs = int64_t{a.nt} * a.nc * w.nstr;
  for (int64_t tc = 0; tc < ntabs; ++tc) {
    const double* tab = a.brho_t + ns * a.k1s * ni * tc;
    double* out = etab + ns * np * tc;
    // The answers of pattern q counted up as q goes (item 0 fastest), with their rows' offsets.
    int64_t y[16] = {}, row[16];  // at most 12 items: every item has 2 or more answers and missing
    for (int64_t it = 0; it < ni; ++it) row[it] = ns * a.k1s * it;
    for (int64_t q = 0; q < np; ++q) {
      for (int64_t s = 0; s < ns; ++s) {
        double p = tab[row[0] + s];
        for (int64_t it = 1; it < ni; ++it) p *= tab[row[it] + s];
        out[ns * q + s] = p;
      }
      for (int64_t it = 0; it < ni; ++it) {
        if (++y[it] <= w.nrs.data()[it]) {
          row[it] += ns;
          break;
        }
        y[it] = 0;
        row[it] = ns * a.k1s * it;
      }
    }
  }
}

// The groups' totals into the numerators: the status items' (nip, s, k, t, c) onto the prior
// counts of big_rho_numerator (it, s, k, t, c), the initial statuses' and transitions' as they
// are.
void numerators_from(mlworkspace& w, const times_layout& a, const double* totals, int64_t stride) {
  const family_lengths len = lengths_of(w);
  const int64_t ni = a.ni, nip = a.nip;
  if (a.acc_brho >= 0) big_rho_prior_counts(w);
  for (int64_t g = 0; g < w.nstr; ++g) {
    const double* tg = totals + stride * g;
    if (a.acc_delta >= 0) std::copy_n(tg + a.acc_delta, len.delta, w.delta_numerator.data() + len.delta * g);
    if (a.acc_tau >= 0) std::copy_n(tg + a.acc_tau, len.tau, w.tau_numerator.data() + len.tau * g);
    if (a.acc_brho < 0) continue;
    double* out = w.big_rho_numerator.data() + len.brho * g;
    for (int64_t r = 0; r < len.brho / ni; ++r)
      for (int64_t it = 0; it < ni; ++it) out[ni * r + it] += tg[a.acc_brho + nip * r + it];
  }
}

// The log-likelihood: the cases' terms in case order within blocks, the blocks in order.
double blocked_loglik(const double* ll, int64_t n) {
  double total = 0.0;
  for (int64_t first = 0; first < n; first += kCaseBlock) {
    double part = 0.0;
    const int64_t last = std::min(n, first + kCaseBlock);
    for (int64_t i = first; i < last; ++i) part += ll[i];
    total += part;
  }
  return total;
}

// What a pass lays out before its chunks run: the tables and answers in `a`, each thread's
// share (`slot` doubles apart from `slots`: its lanes, from `exact` on its logs of a case
// counted with every probability as it is, from `listed` on a chunk's cases as int32_t) and the
// group totals (null without sums).
struct lanes_scratch {
  double* slots = nullptr;
  int64_t slot = 0, exact = 0, listed = 0;
  double* totals = nullptr;
  double* logs(int t) const { return slots + slot * t + exact; }
  int32_t* list(int t) const { return reinterpret_cast<int32_t*>(slots + slot * t + listed); }
};

// The layout, tables and answers of a pass over `sink`'s chunks (its sums reserved, its slots
// left to open), with initial-status and transition probabilities as `q` says; false with
// `err` when the model has too many categories or the scratch cannot be had.
bool lay_out(mlworkspace& w, const pass_request& q, numerator_sink& sink, times_layout& a,
             lanes_scratch& ls, error_type& err) {
  const int64_t n = w.nkase, nstr = w.nstr;
  a.n = n;
  a.nci = w.nci, a.ni = w.ni, a.nt = w.nt, a.nc = w.nc, a.ns = w.ns;
  a.ntr = w.nt > 1 ? w.nt - 1 : 0;
  a.ncol = int64_t{w.nci} + int64_t{w.ni} * w.nt;
  a.k1c = int64_t{w.nrcmax} + 1, a.k1s = int64_t{w.nrsmax} + 1, a.nrsmax = w.nrsmax;
  a.nip = (int64_t{w.ni} + 3) / 4 * 4;
  if (w.nrcmax > 254 || w.nrsmax > 254) {
    report_error(err, location("estep", kModule), {"Too many categories."});
    return false;
  }
  const int team = team_for(w.nthreads, sink.chunks().total());
  ls.exact = round_to_line(lane_scratch(a));
  ls.listed = ls.exact + round_to_line(exact_scratch(a));
  ls.slot = slot_stride(ls.listed + (sink.chunks().longest() + 1) / 2);
  const int64_t len_rho = a.nci > 0 ? nstr * a.nci * a.k1c * a.nc : 0;
  const int64_t len_brho = a.ni > 0 ? nstr * a.nc * a.nt * a.ni * a.k1s * a.ns : 0;
  a.npat = pattern_count(w);
  const int64_t len_etab = a.npat * a.ns * a.nt * a.nc * nstr;
  const int64_t len_del = int64_t{a.ns} * a.nc * nstr, len_tau = int64_t{a.ns} * a.ns * a.ntr * a.nc * nstr;
  const int64_t shared = round_to_line(len_rho + len_brho + len_etab + len_del + len_tau + n);
  const int64_t len_totals = sink.group_stride() * nstr;
  double* const rho_t = w.scratch.at_least<double>(scratch_piece::times_tables, shared + ls.slot * team + len_totals, err);
  if (rho_t == nullptr) return false;
  if (answers_and_patterns(w, a.npat, err) != 0) return false;
  double* const brho_t = rho_t + len_rho;
  double* const etab = brho_t + len_brho;
  double* const del_t = etab + len_etab;
  double* const tau_t = del_t + len_del;
  a.ll = tau_t + len_tau;
  ls.slots = rho_t + shared;
  ls.totals = len_totals > 0 ? ls.slots + ls.slot * team : nullptr;

  lay_tables(w, a, rho_t, brho_t);
  a.rho_t = rho_t;
  a.brho_t = brho_t;
  if (a.npat > 0) {
    lay_patterns(w, a, etab);
    a.etab = etab;
    a.pat = w.scratch.held<uint16_t>(scratch_piece::times_patterns);
  }
  a.ans = w.scratch.held<uint8_t>(scratch_piece::times_answers);
  a.nrs = w.ni > 0 ? w.nrs.data() : nullptr;
  a.gam = w.gamma_by_kase.data();
  // A fit keeps no per-case copies of values that are its groups' own: the copies would hold
  // new_ (see update_delta).
  if (q.group_delta) a.del_raw = w.old_delta.data();
  else if (!w.delta_by_kase.per_case()) a.del_raw = w.new_delta.data();
  else a.del_case = std::as_const(w).delta_by_kase.data();
  a.del_group = lay_floored(a.del_raw, len_del, del_t);
  if (a.ntr > 0) {
    if (q.group_tau) a.tau_raw = w.old_tau.data();
    else if (!w.tau_by_kase.per_case()) a.tau_raw = w.new_tau.data();
    else a.tau_case = std::as_const(w).tau_by_kase.data();
    a.tau_group = lay_floored(a.tau_raw, len_tau, tau_t);
  }
  a.brho_raw = w.ni > 0 ? w.old_big_rho.data() : nullptr;
  a.cw = cases_weighted(w) ? w.combined_weight.data() : nullptr;
  return true;
}

// The least positive value of per-case rows: the one their writer noted, else read once and
// noted for the passes after.
template <int Rank>
double least_of(case_values<Rank>& v, int64_t len) {
  if (std::isnan(v.least())) v.note_least(least_positive(std::as_const(v).data(), len));
  return v.least();
}

// Which families the pass reads hold a probability below the floor, into a's low_ flags: the
// status items' and the groups' values as they stand (the parameters, a few), the per-case rows
// by the least value that their writer noted (the M-steps of the regressions, the load), so
// that no pass reads them for it. Whether any does.
bool floor_read(mlworkspace& w, times_layout& a) {
  const auto below = [](double least) { return least < kProbabilityFloor; };
  const auto low = [&](const double* p, int64_t len) { return p != nullptr && below(least_positive(p, len)); };
  const int64_t n = a.n, ns = a.ns, nc = a.nc, nstr = w.nstr;
  a.low_brho = low(a.brho_raw, int64_t{a.ni} * ns * a.nrsmax * a.nt * nc * nstr);
  a.low_delta = low(a.del_raw, ns * nc * nstr) || (a.del_case != nullptr && below(least_of(w.delta_by_kase, n * ns * nc)));
  a.low_tau = low(a.tau_raw, ns * ns * a.ntr * nc * nstr) ||
              (a.tau_case != nullptr && below(least_of(w.tau_by_kase, n * ns * ns * a.ntr * nc)));
  return a.low_brho || a.low_delta || a.low_tau;
}

// The log of case i's likelihood with every probability as it is less that with the floor's
// (see times_exact.cpp), its likelihood as it is in `exact`; not a number when either cannot be
// logged.
double floor_moved(const times_layout& a, int64_t g, int64_t i, double* logs, double& exact) {
  exact = logged_likelihood(a, g, i, 0.0, logs);
  const double at_floor = logged_likelihood(a, g, i, kProbabilityFloor, logs);
  return std::isfinite(exact) && std::isfinite(at_floor) ? exact - at_floor : std::nan("");
}

// Each case that reads a probability below the floor: take(g, i, moved) with the log of its
// likelihood with every probability as it is less that with the floor's.
template <class Take>
bool floor_moves(const mlworkspace& w, const numerator_sink& sink, const times_layout& a,
                 const lanes_scratch& ls, error_type& err, const Take& take) {
  return sink.run(w.nthreads, nullptr, err, [&](const case_range& r, double*, int t) {
    for (int64_t q = r.first; q < r.last; ++q) {
      const int64_t i = r.cases != nullptr ? r.cases[q] - 1 : q;
      if (!reads_below_floor(a, r.g, i)) continue;
      double exact = 0.0;
      const double moved = floor_moved(a, r.g, i, ls.logs(t), exact);
      if (!std::isfinite(moved)) return false;
      take(r.g, i, moved);
    }
    return true;
  });
}

// The least log-likelihood of a case that the floor cannot move: each path through a probability
// read as the floor carries at most the floor (its other factors are probabilities), so the paths
// through the at most `cells` such probabilities carry at most cells * floor of the likelihood;
// where that lies 2^-120 below it, the sums in logs come out the same to the bit either way
// (moved 0), and the case is left as the kernel made it without asking which it reads.
double unmoved_above(const times_layout& a) {
  const double cells = static_cast<double>(a.nc) * a.ns * (1.0 + a.ns * a.ntr + a.nt * a.ni);
  return std::log(cells * kProbabilityFloor) + 120.0 * std::log(2.0);
}

// Case i's log-likelihood as the kernel summed it, without its weight.
double kernel_loglik(const times_layout& a, int64_t i) {
  if (a.cw == nullptr) return a.ll[i];
  return a.cw[i] > 0.0 ? a.ll[i] / a.cw[i] : -HUGE_VAL;
}

// After the lanes ran chunk r (its sums in acc, `width` doubles): each case that reads a
// probability below the floor, whose likelihood the kernel made low enough for the floor to
// move it (above `unmoved` it cannot) and that it does move, takes its term of the
// log-likelihood, its posteriors and its share of the sums with every probability as it is. The
// sums are made again without those cases, then theirs added in case order: taking the floor's
// share back out of a sum would leave its rounding, which can outweigh a sum near 0 and turn it
// negative. False when a likelihood cannot be logged.
bool exact_chunk(const times_layout& a, const case_range& r, const lanes_scratch& ls, int t,
                 double unmoved, double* acc, int64_t width) {
  int32_t* const list = ls.list(t);
  double* const logs = ls.logs(t);
  // The cases the floor leaves from the front of the list, those it moves from the back.
  int64_t kept = 0, moved = r.last - r.first;
  for (int64_t q = r.first; q < r.last; ++q) {
    const int64_t i = r.cases != nullptr ? r.cases[q] - 1 : q;
    if (kernel_loglik(a, i) <= unmoved && reads_below_floor(a, r.g, i)) {
      double exact = 0.0;
      const double shift = floor_moved(a, r.g, i, logs, exact);
      if (!std::isfinite(shift)) return false;
      if (shift != 0.0) {
        a.ll[i] = a.cw != nullptr ? exact * a.cw[i] : exact;
        list[--moved] = static_cast<int32_t>(i + 1);
        continue;
      }
    }
    list[kept++] = static_cast<int32_t>(i + 1);
  }
  const int64_t last = r.last - r.first;
  if (moved == last) return true;
  if (acc != nullptr) {
    std::fill_n(acc, width, 0.0);
    if (kept > 0 && !run_chunk(a, r.g, list, 0, kept, ls.slots + ls.slot * t, acc)) return false;
  }
  for (int64_t q = last - 1; q >= moved; --q) exact_case(a, r.g, list[q] - 1, logs, acc);
  return true;
}

// The lanes over the sink's chunks; false (code 103) when a case likelihood cannot be logged.
// Where some probability lies below the floor (`exact`), the cases whose likelihood it moves are
// counted with every probability as it is (exact_chunk), so that the log-likelihood, the
// posteriors and the sums the M-steps maximise are those of the model.
bool run_lanes(const mlworkspace& w, const numerator_sink& sink, const times_layout& a,
               const lanes_scratch& ls, bool exact, error_type& err) {
  const double unmoved = exact ? unmoved_above(a) : 0.0;
  return sink.run(w.nthreads, ls.totals, err, [&](const case_range& r, double* acc, int t) {
    if (!run_chunk(a, r.g, r.cases, r.first, r.last, ls.slots + ls.slot * t, acc)) return false;
    return !exact || exact_chunk(a, r, ls, t, unmoved, acc, sink.width());
  });
}

}  // namespace

int32_t times_pass(mlworkspace& w, const pass_request& q, error_type& err) {
  const pass_chunks chunks(w);
  numerator_sink sink(chunks);
  times_layout a;
  const family_lengths len = lengths_of(w);
  const int64_t nip = (int64_t{w.ni} + 3) / 4 * 4;
  if (q.big_rho) a.acc_brho = sink.reserve(len.brho / w.ni * nip);
  if (q.delta) a.acc_delta = sink.reserve(len.delta);
  if (q.tau) a.acc_tau = sink.reserve(len.tau);
  lanes_scratch ls;
  if (!lay_out(w, q, sink, a, ls, err)) return -1;
  const int64_t ntr = a.ntr;
  if (q.post_sta && !w.post_cls_sta.allocated() &&
      alloc(w.post_cls_sta, err, "estep: work%post_cls_sta", w.nkase, w.nc, w.ns, w.nt) != 0)
    return -1;
  if (q.post_adj && ntr > 0 && !w.post_cls_adj_sta.allocated() &&
      alloc(w.post_cls_adj_sta, err, "estep: work%post_cls_adj_sta", w.nkase, w.nc, w.ns, w.ns, ntr) != 0)
    return -1;
  a.pcls = w.post_cls.data();
  a.psta = q.post_sta ? w.post_cls_sta.data() : nullptr;
  a.padj = q.post_adj && ntr > 0 ? w.post_cls_adj_sta.data() : nullptr;
  if (ls.totals != nullptr && !sink.open(w, err)) return -1;
  if (!run_lanes(w, sink, a, ls, floor_read(w, a), err)) return -1;
  w.loglik = blocked_loglik(a.ll, w.nkase);
  if (ls.totals != nullptr) numerators_from(w, a, ls.totals, sink.group_stride());
  return 0;
}

int32_t floor_shifts(mlworkspace& w, error_type& err) {
  w.scratch.release(scratch_piece::floor_shifts);
  if (w.nkase <= 0 || latent_class_only(w)) return 0;
  const pass_chunks chunks(w);
  numerator_sink sink(chunks);
  times_layout a;
  lanes_scratch ls;
  if (!lay_out(w, estep_request(w), sink, a, ls, err)) return -1;
  if (!floor_read(w, a)) return 0;
  double* const shift = w.scratch.at_least<double>(scratch_piece::floor_shifts, w.nkase, err);
  if (shift == nullptr) return -1;
  std::fill_n(shift, w.nkase, 0.0);
  if (floor_moves(w, sink, a, ls, err, [&](int64_t, int64_t i, double moved) { shift[i] = moved; })) return 0;
  w.scratch.release(scratch_piece::floor_shifts);
  return -1;
}

int32_t status_item_counts(mlworkspace& w, error_type& err) {
  if (w.nkase <= 0) {
    big_rho_prior_counts(w);
    return 0;
  }
  // Cut as a sum of every count of one group; values held equal across groups take their
  // counts from every case, with each group's own old values.
  const int64_t len = lengths_of(w).brho;
  const pass_chunks chunks(w, len, static_cast<bool>(w.big_rho_equal_across_strata));
  numerator_sink sink(chunks);
  times_layout a;
  a.acc_brho = sink.reserve(len / w.ni * ((int64_t{w.ni} + 3) / 4 * 4));
  lanes_scratch ls;
  if (!lay_out(w, pass_request{}, sink, a, ls, err) || !sink.open(w, err)) return -1;
  a.stored = w.post_cls_sta.data();
  // The stored posteriors are the E-step's, exact already.
  if (!run_lanes(w, sink, a, ls, false, err)) return -1;
  numerators_from(w, a, ls.totals, sink.group_stride());
  return 0;
}

}  // namespace zoq::estimation
