/*
 * Hands out reusable storage for each named piece of the fit's scratch, each held as a double
 * array. room decides whether the held storage still serves a request, in bytes rounded up to
 * doubles, or must be allocated anew, and records the request in asked_. Pieces made of a load's
 * answers are kept while answers_from sees the same nonzero stamp.
 */
#include "core/estimation/scratch_arena.h"

#include <string_view>

#include "core/errors/report.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace {

constexpr std::array<std::string_view, static_cast<size_t>(scratch_piece::count)> kNames = {
    "estep: tables",           "estep: scratch",          "mstep: block sums",       "estep: answers",          "estep: answers",
    "estep: patterns",         "standard errors: sums",   "standard errors: chunk sums",
    "standard errors: rows",   "standard errors: units",  "standard errors: parameter order",
    "mstep: regression start"};

}  // namespace

// Three 8-byte elements give 24; n <= 0 gives 0, and a product past INT64_MAX gives -1, which room
// refuses.
int64_t scratch_arena::bytes_of(int64_t n, size_t size) {
  const auto s = static_cast<int64_t>(size);
  if (n <= 0) return 0;
  return n > INT64_MAX / s ? -1 : n * s;
}

void* scratch_arena::room(scratch_piece piece, int64_t bytes, bool exact, bool* fresh,
                          error_type& err) {
  const auto p = static_cast<size_t>(piece);
  dynamic_array<double, 1>& a = pieces_[p];
  // Reuse needs held storage and, for exact requests, the same byte count as the last request;
  // otherwise enough doubles, where 20 bytes need (20 + 7) / 8 = 3.
  if (bytes >= 0 && a.allocated() &&
      (exact ? asked_[p] == bytes : a.size() >= (bytes + 7) / 8)) {
    if (fresh != nullptr) *fresh = false;
    asked_[p] = bytes;
    return a.data();
  }
  const int64_t doubles = bytes < 0 ? -1 : (bytes + 7) / 8;
  if (doubles < 0 || doubles > INT32_MAX) {
    report_error(err, location("dbl1_alloc", "dynamic_allocation"), {}, kErrAlloc, kNames[p]);
    return nullptr;
  }
  // Cleared before allocating so a failed allocation leaves no old request on record; a zero-byte
  // request still gets one double, so the piece counts as held.
  asked_[p] = 0;
  if (dynamic_allocation::dbl1_alloc(a, static_cast<int32_t>(doubles < 1 ? 1 : doubles), err, {},
                                     kNames[p]) != 0)
    return nullptr;
  if (fresh != nullptr) *fresh = true;
  asked_[p] = bytes;
  return a.data();
}

void scratch_arena::release(scratch_piece piece) {
  pieces_[static_cast<size_t>(piece)].release();
  asked_[static_cast<size_t>(piece)] = 0;
}

void scratch_arena::release() {
  for (size_t p = 0; p < kPieces; ++p) release(static_cast<scratch_piece>(p));
  answers_stamp_ = 0;
}

namespace {

bool made_of_answers(scratch_piece p) {
  return p == scratch_piece::lca_answers || p == scratch_piece::times_answers ||
         p == scratch_piece::times_patterns;
}

}  // namespace

void scratch_arena::release_but_answers() {
  for (size_t p = 0; p < kPieces; ++p)
    if (!made_of_answers(static_cast<scratch_piece>(p))) release(static_cast<scratch_piece>(p));
}

void scratch_arena::answers_from(uint64_t stamp) {
  // Stamp 0 never matches, so answers_from(0) always drops the answers' pieces.
  if (stamp == answers_stamp_ && stamp != 0) return;
  for (size_t p = 0; p < kPieces; ++p)
    if (made_of_answers(static_cast<scratch_piece>(p))) release(static_cast<scratch_piece>(p));
  answers_stamp_ = stamp;
}

}  // namespace zoq::estimation
