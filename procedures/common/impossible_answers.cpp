/*
 * Explains an estimation that stopped on a likelihood of 0, and notes START= zeros that the fit
 * moved. stop_on_impossible_answers looks for the first response pattern whose answers no class or
 * sequence of statuses allows, given the probabilities held at 0. It logs that pattern's
 * observation and, through log_wrapped, the RESTRICT= zeros that zeros_of gathers, then ends the
 * step. pattern_possible is a forward pass over times, and answers_allowed tests one state at one
 * time. note_start_zeros_moved is separate and names each moved value once.
 */
#include "procedures/common/impossible_answers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "procedures/common/messages.h"

namespace zoq::proc {
namespace {

// Probabilities fixed at 0 (RESTRICT= code 0): every free value at 0 is probed from the start,
// and leaves 0 where a subject needs it.
struct zero_lists {
  std::vector<std::string> fixed;
  void add(int32_t kind, std::string what) {
    // Only kind 1 (fixed by RESTRICT=) is named; other nonzero kinds still rule answers out, but
    // are dropped here.
    if (kind == 1) fixed.push_back(std::move(what));
  }
};

// Whether state s at time t allows pattern p's answers; the answers it rules out go to `zeros`
// when given.
bool answers_allowed(const zero_model& m, int32_t p, int32_t g, int32_t s, int32_t t,
                     zero_lists* zeros) {
  bool allowed = true;
  for (int32_t i = 0; i < m.items; ++i) {
    // Layout answers[p + patterns * (t * items + i)]; for example patterns 10, items 3, t 1, i 2
    // gives p + 50. The int64 keeps the product from overflowing.
    const int32_t y = m.answers[p + int64_t{m.patterns} * (int64_t{t} * m.items + i)];
    // A missing answer (0) rules nothing out.
    if (y <= 0) continue;
    const int32_t kind = m.answer(i, s, y - 1, t, g);
    if (kind == 0) continue;
    // The loop does not stop at the first refusal, so that every ruled-out answer of this state is
    // named when zeros is given.
    allowed = false;
    if (zeros != nullptr)
      zeros->add(kind, m.item_name(i, t) + " = " + std::to_string(y) + " in " +
                           (m.status ? "status " : "class ") + std::to_string(s + 1));
  }
  return allowed;
}

int32_t initial_zero(const zero_model& m, int32_t s, int32_t g) {
  return m.initial ? m.initial(s, g) : 0;
}
int32_t transition_zero(const zero_model& m, int32_t to, int32_t from, int32_t t, int32_t g) {
  return m.transition ? m.transition(to, from, t, g) : 0;
}

// Whether some class, or some sequence of statuses, gives pattern p's answers a probability
// above 0.
bool pattern_possible(const zero_model& m, int32_t p, int32_t g) {
  // alive[s] is set while some path that ends in state s at the current time keeps every
  // probability above 0.
  std::vector<char> alive(static_cast<size_t>(m.states)), next(alive.size());
  for (int32_t s = 0; s < m.states; ++s)
    alive[s] = initial_zero(m, s, g) == 0 && answers_allowed(m, p, g, s, 0, nullptr);
  for (int32_t t = 1; t < m.times; ++t) {
    for (int32_t to = 0; to < m.states; ++to) {
      bool reached = false;
      for (int32_t from = 0; from < m.states && !reached; ++from)
        reached = alive[from] != 0 && transition_zero(m, to, from, t - 1, g) == 0;
      next[to] = reached && answers_allowed(m, p, g, to, t, nullptr);
    }
    alive.swap(next);
  }
  for (const char a : alive)
    if (a != 0) return true;
  return false;
}

// The probabilities at 0 that bear on pattern p: its answers' in each state and time, the
// initial ones, and the transitions (named once where they are 0 after every time).
zero_lists zeros_of(const zero_model& m, int32_t p, int32_t g) {
  zero_lists z;
  for (int32_t s = 0; s < m.states; ++s) {
    const int32_t kind = initial_zero(m, s, g);
    if (kind != 0)
      z.add(kind, m.status ? "the initial status " + std::to_string(s + 1)
                           : "the size of class " + std::to_string(s + 1));
  }
  for (int32_t t = 0; t < m.times; ++t)
    for (int32_t s = 0; s < m.states; ++s) answers_allowed(m, p, g, s, t, &z);
  for (int32_t from = 0; from < m.states; ++from)
    for (int32_t to = 0; to < m.states; ++to) {
      const std::string move = "the transition from status " + std::to_string(from + 1) +
                               " to status " + std::to_string(to + 1);
      int32_t same = transition_zero(m, to, from, 0, g);
      for (int32_t t = 1; t + 1 < m.times && same != 0; ++t)
        if (transition_zero(m, to, from, t, g) != same) same = 0;
      if (same != 0) {
        z.add(same, move);
        continue;
      }
      for (int32_t t = 0; t + 1 < m.times; ++t)
        z.add(transition_zero(m, to, from, t, g), move + " after time " + std::to_string(t + 1));
    }
  return z;
}

// Words joined by ", " and logged as continuation lines of an ERROR, none much past 90 columns.
void log_wrapped(const std::string& text) {
  constexpr size_t kWidth = 80;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.size();
    if (end - start > kWidth) {
      // The break goes at the last space within 80 columns. Without one, it goes at the next space
      // after them, so a long word stays whole.
      end = text.rfind(' ', start + kWidth);
      if (end == std::string::npos || end <= start) end = text.find(' ', start + kWidth);
      if (end == std::string::npos) end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    log("%7h          %s", {text_value(line.c_str())});
    // Steps past the space at the break.
    start = end < text.size() ? end + 1 : end;
  }
}

}  // namespace

void stop_on_impossible_answers(const library_handoff& handoff, const zero_model& m) {
  // There is nothing to explain without an error, or with no states or patterns.
  if (handoff.error_flag == 0 || m.states < 1 || m.patterns < 1) return;
  std::string text(kMessageLength, ' ');
  for (int32_t k = 0; k < kMessageLength; ++k)
    text[k] = static_cast<char>(handoff.message_codes[k] & 0xFF);
  // Only the E-step's likelihood of 0 is explained; other failures return here.
  if (text.find("post_denom") == std::string::npos) return;
  int32_t p = 0;
  int32_t g = 0;
  for (; p < m.patterns; ++p) {
    // Groups count from 1; missing or non-positive entries fall to group 0.
    g = m.groups != nullptr && m.groups[p] > 0 ? m.groups[p] - 1 : 0;
    if (!pattern_possible(m, p, g)) break;
  }
  // Every pattern is possible, so the estimation's own lines report the failure.
  if (p == m.patterns) return;
  // first_rows counts from 0, while the message counts observations from 1.
  const int64_t observation = m.first_rows[p] + 1;
  const zero_lists z = zeros_of(m, p, g);
  log(m.status ? "%1zThe answers of observation %d have probability 0 under every sequence of "
                 "statuses:"
               : "%1zThe answers of observation %d have probability 0 in every class:",
      {int_value(observation)});
  std::string why = "the probabilities at 0 rule them out.";
  if (!z.fixed.empty()) why += " Fixed at 0 by RESTRICT=: " + listed(z.fixed) + ".";
  why += " Start one of them above 0 in START= (with RESTRICT= code 1 where it is fixed), or "
         "leave observation " + std::to_string(observation) + " out of the data.";
  log_wrapped(why);
  end_step(kReturnError);
}

void note_start_zeros_moved(const std::vector<std::string>& names) {
  std::vector<std::string> once;
  for (const std::string& n : names)
    if (std::find(once.begin(), once.end(), n) == once.end()) once.push_back(n);
  if (once.empty()) return;
  log("%3zFree values that START= puts at 0 left 0, where the likelihood rises as they leave it");
  log("%7h      (to hold a value at 0, give it RESTRICT= code 0):");
  for (const std::string& n : once) log("%7h        %s", {text_value(n.c_str())});
}

}  // namespace zoq::proc
