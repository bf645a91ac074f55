#pragma once
// Identical rows gathered into patterns as DATA= is read. A latent class fit treats a row by its
// answers, group, covariates and weight alone, so rows alike in all of them are one pattern that
// counts as many times as its rows (or their FREQ) add up to: every sum of the fit then runs over
// patterns, and a file of 10^8 rows with few distinct answers costs what its patterns cost.
#include <cstdint>

#include "core/storage/key_patterns.h"
#include "procedures/common/frame.h"
#include "procedures/common/messages.h"

namespace zoq::proc {

// The patterns live in host memory, grown as they come; a request the host cannot meet, or more
// patterns than a table holds, ends the step.
struct host_memory {
  template <class T>
  static T* allocate(int64_t count) {
    return proc::allocate<T>(count);
  }
  static void release(void* block) { host().host_free(block); }
  [[noreturn]] static void too_many() { stop_too_many_rows(); }
};

using pattern_table = storage::key_patterns<host_memory>;

}  // namespace zoq::proc
