// The fit's scratch: storage that no estimate depends on, in pieces named by their use. A piece
// grows when a step asks for more than it holds and is otherwise kept, so that later iterations
// allocate nothing; all of it goes with the fit. Every piece comes through the library's
// allocation routines: a failure is code 200 naming the piece, never an exception.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

enum class scratch_piece : int {
  estep_tables,    // item-response tables re-laid for the E-step, and what follows them
  times_tables,    // tables and per-thread slots of the E-step of models with times
  chunk_sums,      // chunk sums of the case loops
  lca_answers,     // latent class answers, one byte each; made once per load
  times_answers,   // every answer of models with times, one byte each
  times_patterns,  // each case's answer pattern at each time
  se_totals,       // totals of the standard errors' sums, and what is made of them
  se_chunks,       // their chunk sums
  se_threads,      // what each thread of their loops works in
  se_units,        // their lists of units: refusals of the chunks, members of the clusters
  se_order,        // the order of their parameters
  floor_shifts,      // each case's log-likelihood as it is less the floor's, for the regression judge
  count
};

class scratch_arena {
 public:
  // Room for at least n elements of T in `piece`: the storage it holds when large enough (its
  // contents kept), else new storage. Null, with code 200 in `err`, when none can be had.
  template <class T>
  T* at_least(scratch_piece piece, int64_t n, error_type& err) {
    check<T>();
    return static_cast<T*>(room(piece, bytes_of(n, sizeof(T)), false, nullptr, err));
  }
  // Room for exactly n elements: `fresh` tells whether the storage is new (contents undefined)
  // or the same as the last request's (contents kept).
  template <class T>
  T* exactly(scratch_piece piece, int64_t n, bool& fresh, error_type& err) {
    check<T>();
    return static_cast<T*>(room(piece, bytes_of(n, sizeof(T)), true, &fresh, err));
  }
  // The piece's storage as the last request left it (null when it holds none).
  template <class T>
  T* held(scratch_piece piece) const {
    check<T>();
    return reinterpret_cast<T*>(const_cast<double*>(slot(piece).data()));
  }
  bool holds(scratch_piece piece) const { return slot(piece).allocated(); }
  void release(scratch_piece piece);
  // Everything; never fails.
  void release();
  // Everything but the pieces made of the answers alone (the one-byte answers and patterns),
  // which a new load keeps while its answers are those they were made of (answers_from): the
  // starts of a step lay their answers out once.
  void release_but_answers();
  // The answers of a load, by their data set's stamp: the answers' pieces go unless made of them.
  void answers_from(uint64_t stamp);

 private:
  template <class T>
  static constexpr void check() {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 64);
  }
  // n elements of `size` bytes, -1 when past 64 bits.
  static int64_t bytes_of(int64_t n, size_t size);
  void* room(scratch_piece piece, int64_t bytes, bool exact, bool* fresh, error_type& err);
  const dynamic_array<double, 1>& slot(scratch_piece p) const {
    return pieces_[static_cast<size_t>(p)];
  }

  static constexpr size_t kPieces = static_cast<size_t>(scratch_piece::count);
  std::array<dynamic_array<double, 1>, kPieces> pieces_;
  std::array<int64_t, kPieces> asked_{};  // bytes of each piece's last request
  uint64_t answers_stamp_ = 0;            // of the answers the answers' pieces were made of
};

// Lays arrays one after another in one thread's share of a piece, each from a cache line.
// Run once without a base to measure the share, then on each thread's share.
class scratch_cuts {
 public:
  explicit scratch_cuts(double* base = nullptr) : base_(base) {}
  template <class T>
  T* take(int64_t n) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 64);
    T* at = base_ == nullptr ? nullptr : reinterpret_cast<T*>(base_ + used_);
    const int64_t doubles = (n * static_cast<int64_t>(sizeof(T)) + 7) / 8;
    used_ += (doubles + 7) / 8 * 8;
    return at;
  }
  // Doubles taken so far, whole cache lines.
  int64_t used() const { return used_; }

 private:
  double* base_;
  int64_t used_ = 0;
};

}  // namespace zoq::estimation
