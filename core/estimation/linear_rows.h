// Small linear work on the rows of the equality sets, shared by the load's analysis of them, the
// M-step of the sets that span rows and the standard errors: components of rows that share a
// set, the rank and null space of a few rows of small whole multiplicities, a dense solve, and a
// least-squares fit by nearly parallel vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace zoq::estimation::linear_rows {

// Entries of an eliminated row at or below this are taken as 0: the rows hold small whole
// multiplicities, so their pivots are far above it or exactly 0 less rounding.
inline constexpr double kPivot = 1e-9;

// Union-find over 0 .. n-1, with path halving.
struct union_find {
  std::vector<size_t> parent;
  explicit union_find(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t{0}); }
  size_t find(size_t s) {
    while (parent[s] != s) s = parent[s] = parent[parent[s]];
    return s;
  }
  // a's component joins b's (b's root stays the root).
  void join(size_t a, size_t b) { parent[find(a)] = find(b); }
};

// Brings the m x n row-major system a to reduced row echelon form, with partial pivoting and each
// pivot scaled to 1; pivot_of[u] receives the row whose pivot is column u, or -1. Returns the
// rank.
size_t reduce(std::vector<double>& a, size_t m, size_t n, std::vector<int64_t>& pivot_of);

// Rank of the m x n row-major rows a.
size_t rank(std::vector<double> a, size_t m, size_t n);

// A basis of the vectors x with a x = 0 (a m x n, row-major): one per column without a pivot,
// which is 1 there and 0 at the other such columns. Returns them n apiece, one after another.
std::vector<double> null_space(std::vector<double> a, size_t m, size_t n);

// Solves the dense system k z = r (n x n, row-major) in place, by elimination with partial
// pivoting: z in r, k overwritten. False where a pivot vanishes or the solution is not finite;
// any other pivot is taken, as a Newton system near a bound is nearly singular in earnest.
bool solve_dense(std::vector<double>& k, std::vector<double>& r, size_t n);

// The least-squares fit of a vector g by p vectors of length k: each vector made orthogonal to
// those before it by Gram-Schmidt, twice over as they may be nearly parallel; one that depends
// on those before it (what is left of it within 64 roundings of its length) is left out, with a
// coefficient of 0. Its storage is its own, kept from one fit to the next.
class least_squares_fit {
 public:
  void reserve(size_t p, size_t k);
  // Room for p vectors of length k, all 0; the caller fills each through vector(i).
  void start(size_t p, size_t k);
  double* vector(size_t i) { return q_.data() + i * k_; }
  // Fits g (k values) by the vectors, which it overwrites, and leaves in g what they do not fit.
  void fit(double* g);
  double coefficient(size_t i) const { return coef_[i]; }

 private:
  size_t p_ = 0, k_ = 0;
  std::vector<double> q_, r_, qg_, coef_;  // the vectors made orthonormal, R, Q'g, the fit
};

}  // namespace zoq::estimation::linear_rows
