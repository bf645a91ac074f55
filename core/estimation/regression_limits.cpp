#include "core/estimation/regression_limits.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/errors/message_format.h"
#include "core/errors/report.h"
#include "core/estimation/boundary.h"
#include "core/estimation/pass/pass.h"
#include "core/estimation/workspace/workspace.h"
#include "core/storage/typed_allocation.h"

namespace zoq::estimation {

namespace {

// Error lines hold 80 characters; the reports around these keep well within that.
constexpr size_t kWidth = 76;
// Joins words that a line must not part ("heads to 0"); a blank once the lines are made.
constexpr char kTie = '\x1f';

std::string scientific(double v) {
  if (v == 0.0) return "0";
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", v);
  return text;
}

std::vector<std::string> wrapped(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  if (!line.empty()) lines.push_back(line);
  for (std::string& l : lines) std::replace(l.begin(), l.end(), kTie, ' ');
  return lines;
}

// The outcome of each column of the responses, 0 for the others of a binary comparison.
std::vector<int32_t> column_outcomes(const regression_words& w) {
  if (w.binary) return {0, w.category};
  std::vector<int32_t> columns;
  for (int32_t k = 1; k <= w.outcomes; ++k)
    if (w.restr == nullptr || w.restr[k - 1] != 0) columns.push_back(k);
  return columns;
}

// Per column, the weighted total of the fit without covariates' probabilities over the group's
// cases; empty without BETA PRIOR.
std::vector<double> prior_totals(const regression_words& w, vector_view<const double> weight,
                                 vector_view<const int32_t> grpvar, int32_t group,
                                 const std::vector<int32_t>& column) {
  std::vector<double> totals;
  if (w.prior == nullptr) return totals;
  std::vector<double> outcome(static_cast<size_t>(w.outcomes), 0.0);
  for (int64_t i = 1; i <= weight.size(); ++i) {
    if (grpvar(i) != group) continue;
    for (int32_t k = 0; k < w.outcomes; ++k)
      outcome[static_cast<size_t>(k)] += weight(i) * w.prior[(i - 1) + w.prior_stride * k];
  }
  for (const int32_t k : column) {
    double t = 0.0;
    if (k == 0) {  // the others of a binary comparison
      for (int32_t o = 1; o <= w.outcomes; ++o)
        if (o != w.category) t += outcome[static_cast<size_t>(o - 1)];
    } else {
      t = outcome[static_cast<size_t>(k - 1)];
    }
    totals.push_back(t);
  }
  return totals;
}

// "the probability of status 2 at time 3 heads to 0", or "... of status b ... to 1" for the
// others of a binary comparison.
std::string heading(const regression_words& w, int32_t outcome) {
  const bool others = outcome == 0;
  return "the probability of " + w.outcome + " " + std::to_string(others ? w.category : outcome) +
         w.after + " heads" + kTie + "to" + kTie + (others ? "1" : "0");
}

}  // namespace

std::string regression_cell_label(int32_t group, int32_t cls, int32_t transition, int32_t row) {
  std::string label = "Group: " + format_int(group, 2);
  if (cls > 0) label += "; class: " + format_int(cls, 2);
  if (transition > 0) label += "; transition: " + format_int(transition, 2);
  if (row > 0) label += "; row: " + format_int(row, 2);
  label += ".";
  label.resize(kErrorLineLength, ' ');
  return label;
}

std::string cell_place(int32_t cls, int32_t nc, int32_t group, int32_t nstr) {
  std::string place;
  if (nc > 1) place += " in class " + std::to_string(cls);
  if (nstr > 1) place += " in group " + std::to_string(group);
  return place;
}

namespace {

// The probabilities that coefficients `beta` give row i of x, one per column, into prob; false
// when a linear predictor is not finite.
bool fitted_row(matrix_view<const double> x, int64_t i, matrix_view<const double> beta,
                double* prob) {
  const int64_t m = beta.cols(), p = x.cols();
  double top = -std::numeric_limits<double>::infinity();
  for (int64_t k = 1; k <= m; ++k) {
    double e = 0.0;
    for (int64_t j = 1; j <= p; ++j) e += x(i, j) * beta(j, k);
    if (!std::isfinite(e)) return false;
    prob[k - 1] = e;
    top = std::max(top, e);
  }
  double sum = 0.0;
  for (int64_t k = 0; k < m; ++k) sum += (prob[k] = std::exp(prob[k] - top));
  for (int64_t k = 0; k < m; ++k) prob[k] /= sum;
  return true;
}

}  // namespace

bool no_responses(matrix_view<const double> y, vector_view<const double> weight,
                  vector_view<const int32_t> grpvar, int32_t group) {
  // Responses and weights are not negative: the sum only grows, and is answered once it is
  // normal (at the first row of the group that has a member, nearly always).
  double total = 0.0;
  for (int64_t i = 1; i <= y.rows(); ++i) {
    if (grpvar(i) != group) continue;
    for (int64_t k = 1; k <= y.cols(); ++k) total += weight(i) * y(i, k);
    if (total >= DBL_MIN) return false;
  }
  return total >= 0.0 && total < DBL_MIN;
}

least_fit least_fitted(matrix_view<const double> x, vector_view<const int32_t> grpvar,
                       int32_t group, matrix_view<const double> beta) {
  const int64_t n = x.rows(), m = beta.cols();
  least_fit least;
  std::vector<double> prob(static_cast<size_t>(m));
  for (int64_t i = 1; i <= n; ++i) {
    if (grpvar(i) != group) continue;
    if (!fitted_row(x, i, beta, prob.data())) {
      least.finite = false;
      return least;
    }
    for (int64_t k = 0; k < m; ++k) {
      if (prob[static_cast<size_t>(k)] < least.prob) {
        least.prob = prob[static_cast<size_t>(k)];
        least.column = k + 1;
      }
    }
  }
  return least;
}

std::vector<std::string> infinite_coefficient_lines(matrix_view<const double> x,
                                                    matrix_view<const double> y,
                                                    vector_view<const double> weight,
                                                    vector_view<const int32_t> grpvar,
                                                    int32_t group, matrix_view<const double> beta,
                                                    const regression_words& words) {
  const int64_t n = y.rows(), m = y.cols();
  const std::vector<int32_t> column = column_outcomes(words);
  if (m < 2 || static_cast<int64_t>(column.size()) != m) return {};
  std::vector<double> total(static_cast<size_t>(m), 0.0);
  for (int64_t i = 1; i <= n; ++i) {
    if (grpvar(i) != group) continue;
    for (int64_t k = 1; k <= m; ++k) total[static_cast<size_t>(k - 1)] += weight(i) * y(i, k);
  }
  double all = 0.0;
  for (double t : total) all += t;
  if (!(all > 0.0) || !std::isfinite(all)) return {};
  const auto least = static_cast<size_t>(std::min_element(total.begin(), total.end()) - total.begin());
  const std::vector<double> prior = prior_totals(words, weight, grpvar, group, column);
  double prior_all = 0.0;
  for (double t : prior) prior_all += t;
  const bool with_prior = !prior.empty() && prior_all > 0.0 && std::isfinite(prior_all);
  const auto prior_least =
      with_prior ? static_cast<size_t>(std::min_element(prior.begin(), prior.end()) - prior.begin())
                 : size_t{0};
  std::string finding;
  if (total[least] <= kVanishing * all) {
    finding = heading(words, column[least]) + " whatever the covariates (" +
              (column[least] == 0 ? "the others' share" : "its share") +
              " of the responses is " + scientific(total[least] / all) + ")";
  } else if (with_prior && prior[prior_least] <= kVanishing * prior_all) {
    finding = heading(words, column[prior_least]) + " whatever the covariates (" +
              (column[prior_least] == 0 ? "that of the others" : "its probability") +
              " in the fit without covariates is " +
              scientific(prior[prior_least] / prior_all) + ")";
  } else {
    const least_fit least = least_fitted(x, grpvar, group, beta);
    if (!least.finite) {
      finding = "its coefficients are no longer finite";
    } else {
      if (!(least.prob < kVanishing)) return {};
      const int32_t at = column[static_cast<size_t>(least.column - 1)];
      finding = "at some covariate values " + heading(words, at) + " (" +
                (at == 0 ? "that of the others " : "") + "down to " +
                (least.prob > 0.0 ? scientific(least.prob) : std::string("0 in double precision")) +
                ")";
    }
  }
  // The phrase that says what happened starts a line of its own, so that it is found whole.
  std::vector<std::string> lines = wrapped("The regression of " + words.what);
  for (std::string& line : wrapped("runs to an infinite coefficient: " + finding + "."))
    lines.push_back(std::move(line));
  return lines;
}

bool report_infinite_coefficient(error_type& err, std::string_view where,
                                 matrix_view<const double> x, matrix_view<const double> y,
                                 vector_view<const double> weight,
                                 vector_view<const int32_t> grpvar, int32_t group,
                                 matrix_view<const double> beta, const regression_words& words) {
  try {
    const std::vector<std::string> l =
        infinite_coefficient_lines(x, y, weight, grpvar, group, beta, words);
    auto line = [&l](size_t k) { return k < l.size() ? std::string_view(l[k]) : std::string_view(); };
    if (l.empty()) return false;
    report_error(err, where, {line(0), line(1), line(2), line(3)});
    return true;
  } catch (...) {
    // Without room for the explanation the failure is reported all the same.
    return false;
  }
}

bool runs_along_ridge(matrix_view<const double> x, matrix_view<const double> y,
                      vector_view<const double> weight, vector_view<const int32_t> grpvar,
                      int32_t group, matrix_view<const double> before,
                      matrix_view<const double> after) {
  const int64_t m = y.cols();
  const double falls = 1.0 - boundary::kGrows;
  std::vector<double> read(static_cast<size_t>(m)), fit(static_cast<size_t>(m));
  // Per outcome: some row below kVanishing, some row with responses above it.
  std::vector<char> vanishing(static_cast<size_t>(m), 0), held(static_cast<size_t>(m), 0);
  for (int64_t i = 1; i <= y.rows(); ++i) {
    if (grpvar(i) != group) continue;
    double total = 0.0;
    for (int64_t k = 1; k <= m; ++k) total += weight(i) * y(i, k);
    if (!(total >= DBL_MIN) || !std::isfinite(total)) continue;
    if (!fitted_row(x, i, before, read.data()) || !fitted_row(x, i, after, fit.data()))
      return false;
    for (int64_t k = 1; k <= m; ++k) {
      const auto c = static_cast<size_t>(k - 1);
      if (!(read[c] < kVanishing)) {
        held[c] = 1;
        continue;
      }
      const double share = weight(i) * y(i, k) / total;
      if (!(share <= falls * read[c]) || !(fit[c] <= falls * read[c])) return false;
      vanishing[c] = 1;
    }
  }
  bool any = false;
  for (int64_t k = 0; k < m; ++k) {
    if (vanishing[static_cast<size_t>(k)] && !held[static_cast<size_t>(k)]) return false;
    any = any || vanishing[static_cast<size_t>(k)] != 0;
  }
  return any;
}

namespace {

// Refits from the judge's start at most this many times, each from the last.
constexpr int32_t kJudgeRefits = 8;

// The responses of the group's cases with each one whose fitted probability under `beta` lies
// below the floor taken at that probability instead of the floor's. A response is the share of
// the case's likelihood on the paths through that outcome, so those paths weigh p / floor times
// as much: resp = y * p / floor, where the floor's paths carry a share of the case too small to
// move its likelihood (shift 0: the case's other paths carry it). Where they do carry it (shift
// not 0), the E-step made the case's responses with every probability as it is, at the held
// coefficients; the paths through such an outcome then weigh p / p_held as much, over the case's
// likelihood as that moves it: y * (p / p_held) / (1 + the sum of y * (p / p_held - 1) over those
// outcomes), which stays near y.
bool exact_responses(matrix_view<const double> x, matrix_view<const double> y,
                     vector_view<const int32_t> grpvar, int32_t group, matrix_view<const double> held,
                     matrix_view<const double> beta, double floor, const double* shifts, double* prob,
                     double* at_held, matrix_view<double> resp) {
  const int64_t n = y.rows(), m = y.cols();
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t k = 1; k <= m; ++k) resp(i, k) = y(i, k);
    if (grpvar(i) != group) continue;
    if (!fitted_row(x, i, beta, prob)) return false;
    const double shift = shifts != nullptr ? shifts[i - 1] : 0.0;
    if (shift == 0.0) {
      for (int64_t k = 1; k <= m; ++k)
        if (prob[k - 1] < floor) resp(i, k) = y(i, k) * (prob[k - 1] / floor);
      continue;
    }
    if (!fitted_row(x, i, held, at_held)) return false;
    const auto ratio = [&](int64_t k) {
      return at_held[k - 1] < floor && at_held[k - 1] > 0.0 ? prob[k - 1] / at_held[k - 1] : 1.0;
    };
    double likelihood = 1.0;
    for (int64_t k = 1; k <= m; ++k)
      if (y(i, k) != 0.0) likelihood += y(i, k) * (ratio(k) - 1.0);
    if (!(likelihood > 0.0) || !std::isfinite(likelihood)) continue;
    for (int64_t k = 1; k <= m; ++k)
      if (y(i, k) != 0.0) resp(i, k) = y(i, k) * ratio(k) / likelihood;
  }
  return true;
}

// The column of the largest weighted response total over the group's rows. The judge's refits
// take it as their baseline: the score of a column is its responses less its fitted counts, and
// a probability next to 0 in the baseline would only be seen as the difference of the others'
// values next to 1, lost in their rounding (a fit stalls there, short of the floor, with its
// coefficients still rising).
int64_t largest_column(matrix_view<const double> y, vector_view<const double> weight,
                       vector_view<const int32_t> grpvar, int32_t group) {
  std::vector<double> total(static_cast<size_t>(y.cols()), 0.0);
  for (int64_t i = 1; i <= y.rows(); ++i) {
    if (grpvar(i) != group) continue;
    for (int64_t k = 1; k <= y.cols(); ++k) total[static_cast<size_t>(k - 1)] += weight(i) * y(i, k);
  }
  return std::max_element(total.begin(), total.end()) - total.begin() + 1;
}

// Whether the coefficients run on once the responses the floor held are taken as they are: some
// refit moves them by more than the criterion from `beta`. Storage that runs short throws.
bool runs_on(const mlworkspace& w, logit_ws& lw, error_type& err, matrix_view<const double> x,
             matrix_view<const double> y, vector_view<const double> weight,
             vector_view<const int32_t> grpvar, int32_t group, matrix_view<const double> beta) {
  const int64_t n = y.rows(), m = y.cols(), p = beta.rows();
  std::vector<double> resp_store(static_cast<size_t>(n * m)), coef_store(static_cast<size_t>(p * m));
  std::vector<double> start_store(static_cast<size_t>(p * m));
  std::vector<double> prob(static_cast<size_t>(m)), at_held(static_cast<size_t>(m));
  const double* shifts = w.scratch.held<double>(scratch_piece::floor_shifts);
  const matrix_view<double> resp(resp_store.data(), n, m);
  const matrix_view<double> coef(coef_store.data(), p, m);
  // The held coefficients against the judge's baseline: the same probabilities.
  const auto baseline = static_cast<int32_t>(largest_column(y, weight, grpvar, group));
  const matrix_view<double> start(start_store.data(), p, m);
  for (int64_t k = 1; k <= m; ++k)
    for (int64_t j = 1; j <= p; ++j) coef(j, k) = start(j, k) = beta(j, k) - beta(j, baseline);
  for (int32_t refit = 0; refit < kJudgeRefits; ++refit) {
    if (!exact_responses(x, y, grpvar, group, start, coef, read_floor(w), shifts, prob.data(),
                         at_held.data(), resp))
      return true;
    int32_t iter = 0;
    logical converged = false;
    double loglik = 0.0;
    const int32_t rc = logit_model::run_logit_model_threads(
        x, resp, weight, baseline, iter, converged, loglik, coef, grpvar, group, w.nthreads, lw,
        err);
    // A refit that cannot settle from a maximum's neighbourhood runs on too; its own lines are
    // not the judge's. So does one whose step along a direction the data do not determine rises
    // by less than rounding: the likelihood flat there, as along a ridge.
    if (rc != 0 || !static_cast<bool>(converged) || lw.end == logit_model::logit_end::rise_lost) {
      clear_error(err);
      return true;
    }
    double moved = 0.0;
    for (int64_t k = 1; k <= m; ++k)
      for (int64_t j = 1; j <= p; ++j) moved = std::max(moved, std::fabs(coef(j, k) - start(j, k)));
    if (!(moved <= w.criterion)) return true;
  }
  return false;
}

}  // namespace

int32_t judge_at_floor(const mlworkspace& w, logit_ws& lw, error_type& err,
                       std::string_view where, matrix_view<const double> x,
                       matrix_view<const double> y, vector_view<const double> weight,
                       vector_view<const int32_t> grpvar, int32_t group, matrix_view<double> beta,
                       const regression_words& words) {
  const matrix_view<const double> held = beta;
  bool refuse = false;
  try {
    const least_fit least = least_fitted(x, grpvar, group, held);
    if (least.finite && !(least.prob < kVanishing)) return 0;
    refuse = !least.finite || runs_on(w, lw, err, x, y, weight, grpvar, group, held);
  } catch (...) {
    return report_error(err, where, {}, kErrAlloc, "judge_at_floor: responses");
  }
  if (!refuse) return 0;
  if (!report_infinite_coefficient(err, where, x, y, weight, grpvar, group, held, words))
    report_error(err, where, {kHeldByFloor});
  return -1;
}

namespace {

// Whether the regression of row (r, t) in class cl of group g has an outcome of no share.
bool row_vanishes(const mlworkspace& w, bool binary, int32_t r, int32_t t, int32_t cl, int32_t g) {
  const int32_t ns = w.ns;
  const int32_t category = binary ? w.binary_tau(r, t) : w.baseline_tau(r, t);
  std::vector<double> total(static_cast<size_t>(ns), 0.0);
  for (int64_t i = 1; i <= w.nkase; ++i) {
    if (w.strata(i) != g) continue;
    for (int32_t k = 1; k <= ns; ++k)
      total[static_cast<size_t>(k - 1)] += w.combined_weight(i) * w.post_cls_adj_sta(i, cl, r, k, t);
  }
  // The columns of the regression: the free outcomes, or under binary coding the compared one
  // and the free others together.
  std::vector<double> column;
  double others = 0.0;
  for (int32_t k = 1; k <= ns; ++k) {
    if (w.tau_restrictions(k, r, t, cl, g) == 0) continue;
    if (binary && k != category)
      others += total[static_cast<size_t>(k - 1)];
    else
      column.push_back(total[static_cast<size_t>(k - 1)]);
  }
  if (binary) column.push_back(others);
  if (column.size() < 2) return false;
  double all = 0.0;
  for (double c : column) all += c;
  if (!(all > 0.0) || !std::isfinite(all)) return false;
  return *std::min_element(column.begin(), column.end()) <= kVanishing * all;
}

// Whether the row's coefficients as they stand give some case of group g an outcome probability
// below kVanishing (or are not finite): the row heads to 0 at some covariate values.
bool row_fits_vanishing(const mlworkspace& w, bool binary, int32_t r, int32_t t, int32_t cl,
                        int32_t g) {
  const int32_t ns = w.ns, p = w.ncolx_tau;
  const int32_t category = binary ? w.binary_tau(r, t) : w.baseline_tau(r, t);
  std::vector<double> coef;
  auto take = [&](int32_t k) {
    for (int32_t j = 1; j <= p; ++j) coef.push_back(w.new_tau_beta(j, k, r, t, cl, g));
  };
  if (binary) {
    coef.assign(static_cast<size_t>(p), 0.0);  // the others together, the reference
    take(category);
  } else {
    for (int32_t k = 1; k <= ns; ++k)
      if (w.tau_restrictions(k, r, t, cl, g) != 0) take(k);
  }
  const int64_t columns = static_cast<int64_t>(coef.size()) / p;
  if (columns < 2) return false;
  const matrix_view<const double> x(&w.x_tau(1, 1, t), w.nkase, p);
  const vector_view<const int32_t> grpvar(w.strata.data(), w.nkase);
  const least_fit least = least_fitted(x, grpvar, g, matrix_view<const double>(coef.data(), p, columns));
  return !least.finite || least.prob < kVanishing;
}

}  // namespace

void report_vanishing_transition_rows(const mlworkspace& w, bool binary, std::string_view where,
                                      error_type& err) {
  try {
    std::vector<std::string> lines;
    std::string line(kVanishingRows);
    for (int32_t t = 1; t <= w.nt - 1; ++t)
      for (int32_t r = 1; r <= w.ns; ++r) {
        if ((binary ? w.binary_tau(r, t) : w.baseline_tau(r, t)) == 0) continue;
        bool vanishes = false;
        for (int32_t g = 1; g <= w.nstr && !vanishes; ++g)
          for (int32_t cl = 1; cl <= w.nc && !vanishes; ++cl)
            vanishes = row_vanishes(w, binary, r, t, cl, g) || row_fits_vanishing(w, binary, r, t, cl, g);
        if (!vanishes) continue;
        std::string cell(1, ' ');
        cell.append(std::to_string(t)).append(1, '/').append(std::to_string(r));
        if (line.size() + cell.size() > kWidth) {
          lines.push_back(line);
          line = kVanishingRows;
        }
        line += cell;
      }
    if (line.size() > kVanishingRows.size()) lines.push_back(line);
    // Four lines a report; a few dozen rows fit in one.
    for (size_t k = 0; k < lines.size(); k += 4) {
      auto at = [&](size_t j) { return j < lines.size() ? std::string_view(lines[j]) : std::string_view(); };
      report_error(err, where, {at(k), at(k + 1), at(k + 2), at(k + 3)});
    }
  } catch (...) {
    // Without room for the list the failure is reported all the same.
  }
}

}  // namespace zoq::estimation
