// Numbers of estimated parameters of the probability arrays, from their
// restriction codes.
#include <algorithm>
#include <cstdint>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/storage/typed_allocation.h"
#include "core/estimation/workspace/restrictions.h"

namespace zoq::estimation {

namespace {

constexpr std::string_view kTooFewLabels = "More equality labels were found than were announced.";

// The labels met so far, as an open-addressing hash set in an array of the
// library's storage (slot value 0 = empty; labels are 2 or more). Holds at most
// `capacity` labels.
class label_set {
 public:
  // No array holds more labels than cells, so `cells` bounds the storage
  // whatever is announced.
  int32_t create(int32_t capacity, int64_t cells, std::string_view object_name, error_type& err) {
    capacity_ = capacity > 0 ? capacity : 0;
    if (capacity_ > cells) capacity_ = static_cast<int32_t>(cells);
    if (capacity_ == 0) return 0;
    int64_t slots = 2;
    while (slots < 2 * int64_t{capacity_}) slots *= 2;
    if (slots > INT32_MAX) slots = int64_t{1} << 30;
    mask_ = slots - 1;
    if (dynamic_allocation::alloc(slots_, err, object_name, slots) != 0) return -1;
    slots_.fill(0);
    return 0;
  }
  // 1 when newly added, 0 when already held, -1 when the set is full.
  int32_t insert(int32_t label) {
    if (capacity_ == 0) return -1;
    uint64_t h =
        (static_cast<uint64_t>(static_cast<uint32_t>(label)) * 0x9E3779B97F4A7C15ull) >> 20;
    for (int64_t probe = 0; probe <= mask_; ++probe) {
      int32_t& slot =
          slots_.data()[(h + static_cast<uint64_t>(probe)) & static_cast<uint64_t>(mask_)];
      if (slot == label) return 0;
      if (slot == 0) {
        if (held_ == capacity_) return -1;
        slot = label;
        ++held_;
        return 1;
      }
    }
    return -1;
  }
  int32_t release(std::string_view object_name, error_type& err) {
    return dynamic_allocation::release(slots_, err, object_name);
  }

 private:
  dynamic_array<int32_t, 1> slots_;
  int32_t capacity_ = 0;
  int32_t held_ = 0;
  int64_t mask_ = 0;
};

// One row's free cells plus the labels met for the first time. Returns false when the label
// set is full.
template <class CodeAt>
bool count_row(int64_t ncells, CodeAt code_at, label_set& labels, int64_t& total) {
  int64_t p = 0;
  for (int64_t k = 1; k <= ncells; ++k) {
    const int32_t code = code_at(k);
    if (code == 1) {
      ++p;
    } else if (code >= 2) {
      const int32_t added = labels.insert(code);
      if (added < 0) return false;
      p += added;
    }
  }
  total += p;
  return true;
}

// The sums to one that bind: a row with a free cell or a set of its own loses one; rows that
// hold only fixed cells and sets spanning rows lose one per distinct list of those sets (rows
// alike repeat one constraint, and a row holding one set fixes its value), whatever the order
// of the rows. for_rows(fn) calls fn(ncells, code_at) for every row, twice.
template <class ForRows>
int64_t bound_sums(const ForRows& for_rows) {
  std::unordered_map<int32_t, int64_t> first_row;  // label -> its first row, -1 in several
  int64_t row = 0;
  for_rows([&](int64_t ncells, const auto& code_at) {
    for (int64_t k = 1; k <= ncells; ++k) {
      const int32_t code = code_at(k);
      if (code < 2) continue;
      auto [it, added] = first_row.emplace(code, row);
      if (!added && it->second != row) it->second = -1;
    }
    ++row;
  });
  std::set<std::vector<int32_t>> spanning_lists;
  int64_t bound = 0;
  row = 0;
  for_rows([&](int64_t ncells, const auto& code_at) {
    bool own = false;
    std::vector<int32_t> spanning;
    for (int64_t k = 1; k <= ncells; ++k) {
      const int32_t code = code_at(k);
      if (code == 1 || (code >= 2 && first_row[code] == row)) own = true;
      else if (code >= 2) spanning.push_back(code);
    }
    ++row;
    if (own) {
      ++bound;
    } else if (!spanning.empty()) {
      std::sort(spanning.begin(), spanning.end());
      spanning.erase(std::unique(spanning.begin(), spanning.end()), spanning.end());
      if (spanning_lists.insert(std::move(spanning)).second) ++bound;
    }
  });
  return bound;
}

// Takes the binding sums from total; false (reported) when their lists cannot be had.
template <class ForRows>
bool bounded_by_rows(const ForRows& for_rows, int64_t& total, std::string_view routine,
                     error_type& err) {
  try {
    total -= bound_sums(for_rows);
    return true;
  } catch (const std::bad_alloc&) {
    report_error(err, location(routine, kModule), {}, kErrAlloc, "equiv_classes");
    return false;
  }
}

int32_t release_after(label_set& labels, std::string_view object_name) {
  error_type ignored;
  labels.release(object_name, ignored);
  return -1;
}

int32_t finish(label_set& labels, bool ok, int64_t total, int32_t& count, std::string_view routine,
               std::string_view object_name, error_type& err) {
  if (!ok) {
    labels.release(object_name, err);
    return report_error(err, location(routine, kModule), {kTooFewLabels});
  }
  count = static_cast<int32_t>(total);
  return labels.release(object_name, err);
}

// Rows (g, i5, i4, i2, i1) with the group slowest; categories along the third
// index.
int32_t count_item_parameters(const array_view<const int32_t, 6>& codes,
                              const dynamic_array<int32_t, 1>& ncat, int32_t n_labels,
                              bool equal_strata, bool equal_time, bool item_response_times,
                              int32_t& count, std::string_view routine, error_type& err) {
  constexpr std::string_view kName = "number_of_rho_parameters_estimated: equiv_classes";
  label_set labels;
  if (labels.create(n_labels, codes.size(), kName, err) != 0) return -1;
  const int64_t n1 = codes.extent(1), n2 = codes.extent(2), n3 = codes.extent(3);
  const int64_t n4 = codes.extent(4), n5 = codes.extent(5), n6 = codes.extent(6);
  int64_t total = 0;
  bool ok = true;
  if (n1 > 0 && n2 > 0 && n3 > 0 && n4 > 0 && n5 > 0 && n6 > 0) {
    const int64_t groups = equal_strata ? 1 : n6;
    // The class item array is read at the fourth and fifth index 1 only.
    const int64_t fifth = item_response_times ? n5 : 1;
    const int64_t times = item_response_times ? (equal_time ? 1 : n4) : 1;
    const int64_t items = ncat.allocated() ? (ncat.extent(1) < n1 ? ncat.extent(1) : n1) : 0;
    auto for_rows = [&](const auto& fn) {
      for (int64_t g = 1; g <= groups; ++g)
        for (int64_t c = 1; c <= fifth; ++c)
          for (int64_t t = 1; t <= times; ++t)
            for (int64_t s = 1; s <= n2; ++s)
              for (int64_t i = 1; i <= items; ++i) {
                const int64_t nk = ncat(i) < n3 ? ncat(i) : n3;
                fn(nk, [&](int64_t k) { return codes(i, s, k, t, c, g); });
              }
    };
    for_rows([&](int64_t nk, const auto& code_at) {
      if (ok) ok = count_row(nk, code_at, labels, total);
    });
    if (ok && !bounded_by_rows(for_rows, total, routine, err)) return release_after(labels, kName);
  }
  return finish(labels, ok, total, count, routine, kName, err);
}

}  // namespace

int32_t number_of_parameters_estimated(const array_view<const int32_t, 5>& codes, int32_t n_labels,
                                       int32_t& count, error_type& err) {
  constexpr std::string_view kName = "number_of_parameters_estimated: equiv_classes";
  label_set labels;
  if (labels.create(n_labels, codes.size(), kName, err) != 0) return -1;
  const int64_t n1 = codes.extent(1), n2 = codes.extent(2), n3 = codes.extent(3);
  const int64_t n4 = codes.extent(4), n5 = codes.extent(5);
  int64_t total = 0;
  bool ok = true;
  if (n1 > 0 && n2 > 0 && n3 > 0 && n4 > 0 && n5 > 0) {
    auto for_rows = [&](const auto& fn) {
      for (int64_t i5 = 1; i5 <= n5; ++i5)
        for (int64_t i4 = 1; i4 <= n4; ++i4)
          for (int64_t i3 = 1; i3 <= n3; ++i3)
            for (int64_t i2 = 1; i2 <= n2; ++i2)
              fn(n1, [&](int64_t k) { return codes(k, i2, i3, i4, i5); });
    };
    for_rows([&](int64_t nk, const auto& code_at) {
      if (ok) ok = count_row(nk, code_at, labels, total);
    });
    if (ok && !bounded_by_rows(for_rows, total, "number_of_parameters_estimated", err))
      return release_after(labels, kName);
  }
  return finish(labels, ok, total, count, "number_of_parameters_estimated", kName, err);
}

int32_t number_of_rho_parameters_estimated(const array_view<const int32_t, 6>& codes,
                                           const dynamic_array<int32_t, 1>& ncat, int32_t n_labels,
                                           logical equal_strata, logical /*equal_time*/,
                                           int32_t& count, error_type& err) {
  return count_item_parameters(codes, ncat, n_labels, bool(equal_strata), false, false, count,
                               "number_of_rho_parameters_estimated", err);
}

int32_t number_of_big_rho_parameters_estimated(const array_view<const int32_t, 6>& codes,
                                               const dynamic_array<int32_t, 1>& ncat,
                                               int32_t n_labels, logical equal_strata,
                                               logical equal_time, int32_t& count,
                                               error_type& err) {
  return count_item_parameters(codes, ncat, n_labels, bool(equal_strata), bool(equal_time), true,
                               count, "number_of_big_rho_parameters_estimated", err);
}

}  // namespace zoq::estimation
