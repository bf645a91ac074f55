// The quicksort shared by every sort of the library. Internal: include only from sort routines.
//
// The procedure is fixed because callers depend on the order it gives equal keys: median of
// three with the middle element moved next to the left end, partition scans that stop on keys
// equal to the pivot, the larger part pushed and the smaller sorted next, and straight
// insertion for ranges shorter than the threshold.
#pragma once

#include <cstdint>

namespace zoq::sort::detail {

// Ops describes the elements E(p) at places 1..n and their keys K(p):
//   bool gt(p, q)            K(p) > K(q)
//   void exchange(p, q)      swap E(p) and E(q)
//   void hold(p)             copy E(p) (and its key v) aside
//   bool lt_held(p)          K(p) < v
//   bool gt_held(p)          K(p) > v
//   void move(from, to)      E(to) = E(from)
//   void put_held(p)         E(p) = the held element
// `stack` has room for `capacity` entries. Returns false when the stack would overflow; the
// elements then hold a permutation, not fully ordered.
template <int32_t Threshold, class Ops>
bool quicksort(Ops& ops, int32_t n, int32_t* stack, int64_t capacity) {
  int64_t l = 1, r = n;
  int64_t top = 0;
  for (;;) {
    if (r - l < Threshold) {
      for (int64_t j = l + 1; j <= r; ++j) {
        ops.hold(j);
        int64_t i = j - 1;
        while (i >= l && ops.gt_held(i)) {
          ops.move(i, i + 1);
          --i;
        }
        ops.put_held(i + 1);
      }
      if (top == 0) return true;
      r = stack[top - 1];
      l = stack[top - 2];
      top -= 2;
      continue;
    }
    const int64_t k = (l + r) / 2;
    ops.exchange(k, l + 1);
    if (ops.gt(l, r)) ops.exchange(l, r);
    if (ops.gt(l + 1, r)) ops.exchange(l + 1, r);
    if (ops.gt(l, l + 1)) ops.exchange(l, l + 1);
    // K(l) <= v <= K(r) now, so neither scan can leave l..r.
    ops.hold(l + 1);
    int64_t i = l + 1, j = r;
    for (;;) {
      do ++i; while (ops.lt_held(i));
      do --j; while (ops.gt_held(j));
      if (j < i) break;
      ops.exchange(i, j);
    }
    ops.move(j, l + 1);
    ops.put_held(j);
    top += 2;
    if (top > capacity) return false;
    if (r - i + 1 >= j - l) {
      stack[top - 2] = static_cast<int32_t>(i);
      stack[top - 1] = static_cast<int32_t>(r);
      r = j - 1;
    } else {
      stack[top - 2] = static_cast<int32_t>(l);
      stack[top - 1] = static_cast<int32_t>(j - 1);
      l = i;
    }
  }
}

// Index sort of arr into indx with the fixed 50-entry stack; shared by indexx_dble, indexx_int
// and the reversing copy in matrix_methods. Key is the element type of arr.
template <class Key, class IndexAt>
struct index_ops {
  const Key* base;      // arr(1)
  int64_t stride;       // of arr
  IndexAt at;           // at(p) -> int32_t& indx(p)
  int32_t held = 0;
  Key v{};

  Key key(int64_t p) const { return base[(static_cast<int64_t>(at(p)) - 1) * stride]; }
  bool gt(int64_t p, int64_t q) const { return key(p) > key(q); }
  void exchange(int64_t p, int64_t q) {
    const int32_t t = at(p);
    at(p) = at(q);
    at(q) = t;
  }
  void hold(int64_t p) {
    held = at(p);
    v = base[(static_cast<int64_t>(held) - 1) * stride];
  }
  bool lt_held(int64_t p) const { return key(p) < v; }
  bool gt_held(int64_t p) const { return key(p) > v; }
  void move(int64_t from, int64_t to) { at(to) = at(from); }
  void put_held(int64_t p) { at(p) = held; }
};

inline constexpr int32_t kIndexThreshold = 15;
inline constexpr int64_t kIndexStack = 50;

}  // namespace zoq::sort::detail
