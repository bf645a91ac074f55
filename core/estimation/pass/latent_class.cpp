// The latent class pass: the one-byte answers, the item-response tables and the factors the
// kernel (latent_class_kernel.cpp) reads, the chunks handed to it through the sink, and the
// counts and totals it leaves turned into the M-step's numerators.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/errors/error.h"
#include "core/errors/report.h"
#include "core/estimation/case_blocks.h"
#include "core/estimation/pass/answers.h"
#include "core/estimation/pass/kernels.h"
#include "core/estimation/pass/latent_class_layout.h"
#include "core/estimation/pass/sink.h"
#include "core/numerics/case_plan.h"
#include "core/simd/isa.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

// The folder's own layout and kernels of the latent class pass.
using namespace detail;
using namespace detail::latent_class;

namespace {

// Cases laid out in chunks of 8192 on the team, each chunk's bytes its own (the first pass of a
// large fit laid them out on one thread); below 32768 cases a team costs more than the copy.
constexpr chunk_rule kAnswerChunks = {.block = 8192, .team_cases = 32768};

// The one-byte answers, made once per load: an answer outside 1..nrc(j) counts as missing, as
// in the general E-step; then each case's first unanswered item and whether more follow.
int32_t answers_and_gaps(mlworkspace& w, error_type& err) {
  const int64_t n = w.nkase, nci = w.nci, len = n * nci + 2 * n;
  bool fresh = false;
  uint8_t* const out = w.scratch.exactly<uint8_t>(scratch_piece::lca_answers, len, fresh, err);
  if (out == nullptr) return -1;
  if (!fresh) return 0;
  const int32_t* nrc = w.nrc.data();
  const int32_t* y = w.answers();
  uint8_t* const codes = out + n * nci;
  const case_plan plan = plan_cases(kAnswerChunks, n, 0, w.nthreads);
  // A layout fails only if something throws.
  const region_end end = run_chunks(plan.team, plan.count, [&](int64_t h, int) {
    const int64_t first = plan.first(h), last = plan.last(h);
    case_major_answers(y, n, nci, [nrc](int64_t j) { return nrc[j]; }, out, first, last);
    for (int64_t i = first; i < last; ++i) {
      uint16_t code = kNoItem;
      for (int64_t j = 0; j < nci; ++j) {
        if (out[j + nci * i] != 0) continue;
        if (code == kNoItem && j < kNoItem) code = static_cast<uint16_t>(j);
        else code |= kMoreMissing;
      }
      std::memcpy(codes + 2 * i, &code, sizeof code);
    }
    return true;
  });
  return end.report(err, location("answers_and_gaps", kModule).view());
}

// Doubles per group of the tables (real and spare items); offset of the counts in a chunk's slot
// (after the log-likelihood, class totals and size, on a line boundary); doubles of the sums of
// a group, laid as a slot up to the counts of the real items.
int64_t table_length(const mlworkspace& w) {
  return (w.nci + kSpareItems) * (int64_t{w.nrcmax} + 1) * padded_classes(w.nc);
}
int64_t counts_offset(const mlworkspace& w) {
  return (padded_classes(w.nc) + 2 + kSlotLine - 1) / kSlotLine * kSlotLine;
}
int64_t sums_length(const mlworkspace& w) {
  return counts_offset(w) + int64_t{w.nci} * (int64_t{w.nrcmax} + 1) * padded_classes(w.nc);
}
int64_t whole_lines(int64_t doubles) { return (doubles + kSlotLine - 1) / kSlotLine * kSlotLine; }
// Doubles per group of the factors of count_items, when the counts are kept in registers: a
// block per combination of answers of each unit, and of the answer of an unpaired last item,
// on whole lines (a vector of eight read across two lines costs two reads). Room for the units
// of any level (pairs take the most), so that the tables' scratch is laid out alike at all.
int64_t factor_length(const mlworkspace& w) {
  const int64_t cp = padded_classes(w.nc), rows = w.nrcmax, u = unit_items(rows, cp, true), k1 = rows + 1;
  if (!counts_in_registers(cp, rows)) return 0;
  return whole_lines((w.nci / u * unit_answers(k1, u) * u + w.nci % u * k1) * rows * cp);
}
// Offsets in the tables' scratch of the factors, after the tables and the groups' class
// probabilities, and of the group sums after them, each on a line boundary.
int64_t factors_offset(const mlworkspace& w) {
  return whole_lines((table_length(w) + padded_classes(w.nc)) * w.nstr);
}
int64_t totals_offset(const mlworkspace& w) { return whole_lines(factors_offset(w) + factor_length(w) * w.nstr); }
// Doubles of the spare items' counts, after the sums in a chunk's slot; doubles from one group's
// totals to the next.
int64_t spare_length(const mlworkspace& w) { return kSpareItems * (int64_t{w.nrcmax} + 1) * padded_classes(w.nc); }
int64_t totals_stride(const mlworkspace& w) { return (sums_length(w) + kSlotLine - 1) / kSlotLine * kSlotLine; }

// Factors of count_items, per group and unit of items (factor_length) a block of (cp, rows,
// items of the unit) for every combination of their answers, the first item's slowest: for an
// unanswered item its table rows, for answer y one at row y and zero elsewhere. Only the blocks
// of unanswered items change with the tables; the others are written when `all`.
void lay_out_factors(const lca_layout& a, double* fac, int64_t rows, int32_t nstr, bool all) {
  const int64_t cp = a.cp, k1 = a.k1, len = rows * cp, u = unit_items(rows, cp, eight_lanes_at(a.level));
  const int64_t unit_len = unit_answers(k1, u) * u * len;
  for (int64_t g = 0; g < nstr; ++g) {
    double* unit = fac + a.fac_g * g;
    for (int64_t first = 0, items = 1; first < a.nci; first += items, unit += unit_len) {
      items = first + u <= a.nci ? u : 1;
      const int64_t k1_last = items == 1 ? 1 : k1;
      auto block = [&](int64_t y0, int64_t y1, int64_t p) { return unit + len * (items * (y0 * k1_last + y1) + p); };
      auto table = [&](int64_t p) { return a.tables + a.tab_g * g + cp * (1 + k1 * (first + p)); };
      if (!all) {
        // Only the blocks of an unanswered item: the first's at y0 = 0, the second's at y1 = 0.
        for (int64_t y1 = 0; y1 < k1_last; ++y1) std::copy_n(table(0), len, block(0, y1, 0));
        if (items == 2)
          for (int64_t y0 = 0; y0 < k1; ++y0) std::copy_n(table(1), len, block(y0, 0, 1));
        continue;
      }
      for (int64_t y0 = 0; y0 < k1; ++y0)
        for (int64_t y1 = 0; y1 < k1_last; ++y1)
          for (int64_t p = 0; p < items; ++p) {
            const int64_t y = p == 1 ? y1 : y0;
            double* f = block(y0, y1, p);
            const double* t = table(p);
            for (int64_t r = 0; r < rows; ++r)
              for (int64_t c = 0; c < cp; ++c) f[cp * r + c] = y == 0 ? t[cp * r + c] : y == r + 1 ? 1.0 : 0.0;
          }
    }
  }
}

}  // namespace

// The pass's tables in the workspace's scratch, laid out in `a`: tables (cp, k1, nci +
// kSpareItems, nstr) with a row of ones for the missing answer (and ones for the spare items), the
// groups' class probabilities (cp, nstr), the factors of count_items, then the group sums, whose
// start is returned (null when the scratch could not be had). A line after the sums records the
// shape the fixed parts (ones, and the factors' blocks of given answers) were written for, so
// that a fit's passes write them once and only the values taken from the tables after that.
double* lay_out_tables(mlworkspace& w, lca_layout& a, bool posteriors, bool statuses, bool numerators,
                       error_type& err) {
  const int32_t nci = w.nci, nc = w.nc, nstr = w.nstr;
  const int64_t cp = a.cp;
  const int64_t len_tab = a.tab_g * nstr, len_gam = cp * nstr, rows = w.nrcmax;
  a.fac_g = factor_length(w);
  const int64_t at_totals = totals_offset(w), at_shape = at_totals + totals_stride(w) * nstr;
  bool fresh = false;
  double* const tab = w.scratch.exactly<double>(scratch_piece::estep_tables, at_shape + kSlotLine, fresh, err);
  if (tab == nullptr) return nullptr;
  double* const gam = tab + len_tab;
  double* const fac = tab + factors_offset(w);
  double* const totals = tab + at_totals;
  // The shape after a flag telling whether the factors' fixed blocks are written.
  const double shape[] = {static_cast<double>(a.level), double(nci), double(nc), double(rows), double(nstr)};
  double* const held = tab + at_shape;
  if (fresh || !std::equal(std::begin(shape), std::end(shape), held + 1)) {
    std::fill(tab, tab + len_tab, 1.0);
    held[0] = 0.0;
    std::copy(std::begin(shape), std::end(shape), held + 1);
  }
  const double* rho = w.old_rho.data();
  const int64_t r_c = nci, r_k = r_c * nc, r_g = r_k * w.nrcmax;
  for (int64_t g = 0; g < nstr; ++g)
    for (int64_t j = 0; j < nci; ++j) {
      double* t = tab + a.tab_g * g + a.k1 * cp * j;
      for (int64_t k = 0; k < w.nrcmax; ++k)
        for (int64_t c = 0; c < nc; ++c) t[cp * (k + 1) + c] = rho[j + r_c * c + r_k * k + r_g * g];
    }
  a.tables = tab;
  if (numerators && a.fac_g > 0) {
    lay_out_factors(a, fac, rows, nstr, held[0] != 1.0);
    held[0] = 1.0;
    a.factors = fac;
  }

  a.ans = w.scratch.held<uint8_t>(scratch_piece::lca_answers);
  a.nrc = w.nrc.data();
  // Without covariates a case's class probabilities are its group's.
  if (w.ncov <= 0) {
    std::fill(gam, gam + len_gam, 0.0);
    for (int64_t g = 0; g < nstr; ++g)
      for (int64_t c = 0; c < nc; ++c) gam[cp * g + c] = w.new_gamma.data()[c + nc * g];
    a.gam_group = gam;
  } else {
    a.gam_case = w.gamma_by_kase.data();
  }
  const bool weighted = cases_weighted(w);
  a.cw = weighted ? w.combined_weight.data() : nullptr;
  if (posteriors) {
    a.post = w.post_cls.data();
    a.post_sta = statuses && w.post_cls_sta.allocated() ? w.post_cls_sta.data() : nullptr;
  }

  return totals;
}

// The class items' counts of every group's totals added to their prior counts in
// rho_numerator (nci, nc, nrcmax, nstr).
void expected_counts(mlworkspace& w, const lca_layout& a, const double* totals, int64_t len_g) {
  const int32_t nci = w.nci, nc = w.nc, nstr = w.nstr;
  const int64_t cp = a.cp, r_c = nci, r_k = r_c * nc, r_g = r_k * w.nrcmax;
  const int32_t* nrc = w.nrc.data();
  double* num = w.rho_numerator.data();
  rho_prior_counts(w);
  for (int64_t g = 0; g < nstr; ++g) {
    const double* tg = totals + len_g * g;
    for (int64_t j = 0; j < nci; ++j)
      for (int64_t c = 0; c < nc; ++c)
        for (int64_t k = 0; k < nrc[j]; ++k)
          num[j + r_c * c + r_k * k + r_g * g] += tg[a.counts + a.k1 * cp * j + cp * (k + 1) + c];
  }
}

namespace {

// The layout of a pass in `a`, the one-byte answers and the tables; the start of the group
// totals, or null (with `err`) when the model is too large or the scratch cannot be had.
double* prepare(mlworkspace& w, lca_layout& a, bool posteriors, bool statuses, bool numerators,
                error_type& err) {
  if (w.nc > kMaxClasses || w.nrcmax > 254) {
    report_error(err, location("estep", kModule), {"Too many classes or categories."});
    return nullptr;
  }
  if (answers_and_gaps(w, err) != 0) return nullptr;
  a.n = w.nkase;
  a.nci = w.nci;
  a.nc = w.nc;
  a.cp = padded_classes(w.nc);
  a.k1 = int64_t{w.nrcmax} + 1;
  a.tab_g = table_length(w);
  a.sums = numerators;
  // The log-likelihood reported after a fit (an E-step alone) is summed case by case; an
  // iteration's, kept for the history, through the product (weighted: of logarithms taken four
  // cases at a time).
  a.exact_log = !numerators;
  a.counts = counts_offset(w);
  a.level = simd::current();
  return lay_out_tables(w, a, posteriors, statuses, numerators, err);
}

// The kernel over the sink's chunks: each chunk's log-likelihood on a slot of its own, with
// sums the class totals and size and the counts laid as the tables (and the spare items'
// scratch), added up into `totals`. False when a case likelihood cannot be logged.
bool run_kernel(mlworkspace& w, const lca_layout& a, numerator_sink& sink, double* totals,
                error_type& err) {
  sink.reserve(a.sums ? sums_length(w) : 1);
  if (a.sums) sink.reserve(spare_length(w), true);
  if (!sink.open(w, err)) return false;
  const case_runner run = runner_for(a.cp, w.nrcmax, a.cw != nullptr, a.level);
  return sink.run(w.nthreads, a.sums ? totals : nullptr, err, [&](const case_range& r, double* slot, int) {
    return run(a, r.g, r.cases, r.first, r.last, slot);
  });
}

}  // namespace

int32_t lca_pass(mlworkspace& w, const pass_request& q, error_type& err) {
  lca_layout a;
  double* const totals = prepare(w, a, q.post_cls, q.post_sta, q.rho, err);
  if (totals == nullptr) return -1;
  const pass_chunks chunks(w);
  numerator_sink sink(chunks);
  if (!run_kernel(w, a, sink, totals, err)) return -1;
  double ll = 0.0;
  if (!q.rho) {
    for (int64_t h = 0; h < chunks.total(); ++h) ll += sink.slot(h)[0];
    w.loglik = ll;
    return 0;
  }
  const int64_t len_g = sink.group_stride();
  for (int64_t g = 0; g < w.nstr; ++g) ll += totals[len_g * g];
  w.loglik = ll;
  expected_counts(w, a, totals, len_g);
  return 0;
}

int32_t class_item_counts(mlworkspace& w, error_type& err) {
  if (w.nkase <= 0) {
    rho_prior_counts(w);
    return 0;
  }
  lca_layout a;
  double* const totals = prepare(w, a, false, false, true, err);
  if (totals == nullptr) return -1;
  a.stored = w.post_cls.data();
  // Cut as a sum of every count of one group; values held equal across groups take their
  // counts from every case, with each group's own old values.
  const pass_chunks chunks(w, int64_t{w.nci} * w.nc * w.nrcmax, static_cast<bool>(w.rho_equal_across_strata));
  numerator_sink sink(chunks);
  if (!run_kernel(w, a, sink, totals, err)) return -1;
  expected_counts(w, a, totals, sink.group_stride());
  return 0;
}

int32_t lca_gamma_numerators(mlworkspace& w, error_type& err) {
  const int32_t nc = w.nc, nstr = w.nstr;
  const int64_t len_g = totals_stride(w), cp = padded_classes(nc);
  const double* totals = w.scratch.held<double>(scratch_piece::estep_tables) + totals_offset(w);
  const bool weighted = cases_weighted(w);
  for (int32_t g = 0; g < nstr; ++g) {
    const double* tg = totals + len_g * g;
    const double size = weighted ? 0.0 + tg[1 + cp] : static_cast<double>(w.nkase_by_str.data()[g]);
    if (!gamma_numerator(w, g, tg + 1, 1, size, err)) return -1;
  }
  return 0;
}

}  // namespace zoq::estimation
