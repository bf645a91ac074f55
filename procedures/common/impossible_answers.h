#pragma once
// A row whose answers no class or sequence of statuses allows, once the probabilities RESTRICT=
// fixes at 0 are taken so: the estimation meets it as a likelihood of 0 it cannot take the
// logarithm of, and this names the row and the probabilities that rule it out.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/api/zoqcore.h"
#include "procedures/common/frame.h"

namespace zoq::proc {

// The model as its zeros see it: `states` classes or statuses (`status` names them), `times`
// times of `items` items each; pattern p's answer to item i at time t (all from 0) at
// answers[p + patterns * (t * items + i)], 0 when missing. Each probability below is asked
// whether it stays at 0 (1 fixed there by RESTRICT=, 0 otherwise);
// `initial` and `transition` may be empty where a regression gives them (never 0).
struct zero_model {
  int32_t states = 0, times = 1, items = 0, patterns = 0;
  bool status = false;
  const int32_t* answers = nullptr;
  const int32_t* groups = nullptr;       // per pattern, from 1; null for one group
  const int64_t* first_rows = nullptr;   // per pattern, the observation from 0
  std::function<std::string(int32_t item, int32_t time)> item_name;
  std::function<int32_t(int32_t state, int32_t group)> initial;
  std::function<int32_t(int32_t to, int32_t from, int32_t time, int32_t group)> transition;
  std::function<int32_t(int32_t item, int32_t state, int32_t answer, int32_t time, int32_t group)>
      answer;
};

// After a call whose E-step met a likelihood of 0 ("post_denom"), with START= given: where some
// pattern's answers are ruled out by the probabilities at 0, names its first observation and
// those probabilities and ends the step; otherwise returns, and the estimation's lines follow.
void stop_on_impossible_answers(const library_handoff& handoff, const zero_model& model);

// After a fit from START=: the free values START= put at 0 that the fit moved off 0 (a start on
// the boundary that the likelihood rises from), named in a NOTE; nothing when there are none.
// Repeated names (copies of a value held equal) are named once.
void note_start_zeros_moved(const std::vector<std::string>& names);

// Whether a value START= gave as `start` (0, or below the library's threshold of a start at 0)
// with restriction code `code` is a free start at 0 that the fit took off 0 to `fit`.
inline bool left_zero(double start, int32_t code, double fit) {
  return start < ZOQCORE_START_AT_ZERO && code != 0 && fit >= ZOQCORE_START_AT_ZERO;
}

}  // namespace zoq::proc
