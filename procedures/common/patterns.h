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

// The covariates' part of a row's key. A covariate the host holds in a column of one-byte
// integers (most 0/1 or few-valued covariates) takes one byte, its value less the column's least,
// which tells its values apart as their doubles do; the others take their 8 bytes. When every
// covariate takes a byte the key can spell its row's place (`radices`) instead of being hashed.
struct covariate_keys {
  int32_t ncov = 0;
  int32_t bytes = 0;       // of the key
  int32_t* at = nullptr;   // where covariate c begins in the key
  int32_t* low = nullptr;  // the least value of a one-byte column; unused for 8 bytes
  int32_t* radices = nullptr;  // values a one-byte covariate's byte spans; 0 for 8 bytes
  bool all_bytes = false;

  // Covariates c < ncov are columns[c] of `nobs` observations, laid from byte `start` of the key.
  covariate_keys(const column_values* columns, int32_t ncov, int64_t nobs, int32_t start);
  // Covariate c of observation `row` into the key; false, writing nothing, when missing.
  bool put(const column_values& column, int32_t c, int64_t row, unsigned char* key) const {
    if (radices[c] > 0) {
      const auto v = static_cast<int8_t>(column.bytes[row]);
      if (v == INT8_MIN) return false;
      key[at[c]] = static_cast<unsigned char>(v - low[c]);
      return true;
    }
    const double x = column.value(row);
    if (host().host_is_missing(x)) return false;
    std::memcpy(key + at[c], &x, 8);
    return true;
  }
  // Covariate c as the key holds it, the double the column gave.
  double get(int32_t c, const unsigned char* key) const {
    if (radices[c] > 0) return static_cast<double>(key[at[c]] + low[c]);
    double x;
    std::memcpy(&x, key + at[c], 8);
    return x;
  }
};

}  // namespace zoq::proc
