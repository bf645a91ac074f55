// What the forward-backward pass over the cases reads and where it writes (times_kernel.cpp runs
// the cases of one chunk, times_pass.cpp lays out the tables and hands the chunks to the sink).
#pragma once

#include <cstdint>

#include "core/estimation/probability_floor.h"

namespace zoq::estimation::detail {

// Cases handled side by side, at most (the wide copies; the plain one takes 16, as many as its
// registers hold): every per-lane array has the lane fastest, so the recursions read and write
// whole runs of consecutive values.
constexpr int64_t kLanes = 32;

// p, or the floor when p is positive and below it (not a number stays as it is).
inline double floored(double p) { return p > 0.0 && p < kProbabilityFloor ? kProbabilityFloor : p; }

struct times_layout {
  int64_t n = 0;
  int32_t nci = 0, ni = 0, nt = 0, nc = 0, ns = 0;
  int64_t ntr = 0;     // transitions: nt - 1
  int64_t ncol = 0;    // answers per case: nci + ni * nt
  int64_t k1c = 0;     // class-item categories in the tables: nrcmax + 1, missing first
  int64_t k1s = 0;     // status-item categories in the tables: nrsmax + 1, missing first
  int64_t nrsmax = 0;
  int64_t nip = 0;     // status items of one time in the chunk sums: ni rounded up to 4
  const uint8_t* ans = nullptr;    // (ncol, n), 0 for a missing answer
  const int32_t* nrs = nullptr;
  const double* rho_t = nullptr;   // (nc, k1c, nci, nstr), row 0 ones
  const double* brho_t = nullptr;  // (ns, k1s, ni, nt, nc, nstr), row 0 ones
  // Emissions of every answer pattern of one time, when there are few patterns: (ns, npat, nt,
  // nc, nstr), and each case's pattern at each time (nt, n).
  const double* etab = nullptr;
  const uint16_t* pat = nullptr;
  int64_t npat = 0;
  const double* gam = nullptr;     // gamma_by_kase (n, nc)
  // Initial-status and transition probabilities: per case when the *_case pointer is set, else
  // the group's.
  const double* del_case = nullptr;   // (n, ns, nc)
  const double* del_group = nullptr;  // (ns, nc, nstr)
  const double* tau_case = nullptr;   // (n, s_to, s_from, ntr, nc)
  const double* tau_group = nullptr;  // (s_to, s_from, ntr, nc, nstr)
  // What the floored tables were laid from: the status items' old_big_rho (ni, ns, nrsmax, nt,
  // nc, nstr) and the groups' initial-status and transition probabilities (null when per case).
  const double* brho_raw = nullptr;
  const double* del_raw = nullptr;
  const double* tau_raw = nullptr;
  // Which families hold some probability below the floor: the status items', the initial
  // statuses', the transitions' (floor_read in times_pass.cpp).
  bool low_brho = false, low_delta = false, low_tau = false;
  const double* cw = nullptr;         // weights, null when unweighted
  double* pcls = nullptr;             // (n, nc)
  double* psta = nullptr;             // (n, nc, ns, nt), null when not wanted
  double* padj = nullptr;             // (n, nc, s_from, s_to, ntr), null when not wanted
  double* ll = nullptr;               // (n): each case's (weighted) log-likelihood
  // Posteriors an E-step left (n, nc, ns, nt): the status items' counts of the separate M-step
  // are made from them, in place of the recursions'.
  const double* stored = nullptr;
  // Where a chunk's sums lie in its accumulator, -1 when not gathered: status items
  // (nip, ns, nrsmax, nt, nc), initial statuses (ns, nc), transitions (s_to, s_from, ntr, nc).
  int64_t acc_brho = -1, acc_delta = -1, acc_tau = -1;
};

// Doubles of one thread's scratch for run_chunk.
int64_t lane_scratch(const times_layout& lay);

// The cases first..last-1 of group g (0-based) in the order of `cases` (1-based case numbers; the
// positions themselves when null): posteriors, log-likelihoods and sums into acc (zeroed by the
// caller). False when a case likelihood is 0 or not a number.
bool run_chunk(const times_layout& lay, int64_t g, const int32_t* cases, int64_t first,
               int64_t last, double* scratch, double* acc);

// Whether case i (0-based) of group g reads some positive probability below the floor, of the
// families that hold one.
bool reads_below_floor(const times_layout& lay, int64_t g, int64_t i);

// Doubles of one thread's scratch for logged_likelihood and exact_case.
int64_t exact_scratch(const times_layout& lay);

// Case i's unweighted log-likelihood summed in logs over the same recursions, each positive
// probability below `floor` read as `floor` (0: every one as it is): nothing underflows.
double logged_likelihood(const times_layout& lay, int64_t g, int64_t i, double floor, double* scratch);

// Case i's posteriors (pcls, and psta and padj where the layout has them) from the same
// recursions in logs, every probability as it is, and, unless acc is null, their share of a
// chunk's sums (at the layout's acc_ offsets) times its weight, as the kernel adds them.
void exact_case(const times_layout& lay, int64_t g, int64_t i, double* scratch, double* acc);

}  // namespace zoq::estimation::detail
