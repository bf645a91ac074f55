// Numbers of estimated parameters of the probability arrays, from their
// restriction codes.
#include <cstdint>
#include <string_view>

#include "core/estimation/workspace_alloc.h"
#include "core/estimation/workspace_restrictions.h"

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
    if (detail::alloc(slots_, err, object_name, slots) != 0) return -1;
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
    return detail::release(slots_, err, object_name);
  }

 private:
  dynamic_array<int32_t, 1> slots_;
  int32_t capacity_ = 0;
  int32_t held_ = 0;
  int64_t mask_ = 0;
};

// One row's contribution: free cells plus labels met for the first time, less
// one for the row's sum when it contributes anything. Returns false when the
// label set is full.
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
  if (p > 0) total += p - 1;
  return true;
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
    for (int64_t g = 1; g <= groups && ok; ++g)
      for (int64_t c = 1; c <= fifth && ok; ++c)
        for (int64_t t = 1; t <= times && ok; ++t)
          for (int64_t s = 1; s <= n2 && ok; ++s)
            for (int64_t i = 1; i <= items && ok; ++i) {
              const int64_t nk = ncat(i) < n3 ? ncat(i) : n3;
              ok = count_row(
                  nk, [&](int64_t k) { return codes(i, s, k, t, c, g); }, labels, total);
            }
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
    for (int64_t i5 = 1; i5 <= n5 && ok; ++i5)
      for (int64_t i4 = 1; i4 <= n4 && ok; ++i4)
        for (int64_t i3 = 1; i3 <= n3 && ok; ++i3)
          for (int64_t i2 = 1; i2 <= n2 && ok; ++i2)
            ok = count_row(
                n1, [&](int64_t k) { return codes(k, i2, i3, i4, i5); }, labels, total);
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
