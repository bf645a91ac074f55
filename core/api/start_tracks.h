// Starts of one step side by side. Every start is a function of its seed alone, so when one fit
// cannot keep the team busy several fits run at once, each on a track: its own copy of the call's
// objects (workspace and records, set up as the call's) and a thread of the team. The starts are
// read back in their order afterwards, so nothing the caller sees depends on the tracks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "core/api/driver_frame.h"

namespace zoq::api {

// Runs start(track, k) for k = 0 .. count-1 on the tracks whose objects `tracks` holds (tracks[0]
// the call's own), as many at once as there are tracks, each track taking the next start as it
// comes free. A start reports a failure into its track's main record and returns -1; the starts
// after it are then left out, and the failure of the first start in order that failed ends in
// tracks[0]'s main record after what it held before, as if the starts had run one after another.
// An exception inside a start is reported as report_exception does at `where`. Returns 0 or -1.
int32_t run_starts(int64_t count, const std::vector<driver_objects*>& tracks,
                   const std::function<int32_t(int32_t track, int64_t k)>& start,
                   std::string_view where);

// The tracks of one call: track 0 is the call itself, the others are calls of the same arguments
// that `set_up` puts in the call's state (0 or -1); each is released by `release` when the
// tracks end. A track that cannot be made is left out, so storage that runs short only means
// fewer tracks.
template <class Call, class Args>
class call_tracks {
 public:
  call_tracks(Call& own, void (*release)(release_sequence&, Call&)) : release_(release) {
    calls_.push_back(&own);
  }
  call_tracks(const call_tracks&) = delete;
  call_tracks& operator=(const call_tracks&) = delete;
  ~call_tracks() {
    for (size_t l = 1; l < calls_.size(); ++l) drop(*calls_[l]);
  }

  template <class SetUp>
  void add(int32_t wanted, const Args& args, SetUp&& set_up) {
    try {
      calls_.reserve(static_cast<size_t>(wanted));
    } catch (const std::exception&) {
      return;
    }
    while (static_cast<int32_t>(calls_.size()) < wanted) {
      Call* track = nullptr;
      try {
        track = new Call(args);
      } catch (const std::bad_alloc&) {
        return;
      }
      int32_t rc = -1;
      try {
        rc = obtain_records(track->obj) == 0 ? set_up(*track) : -1;
      } catch (...) {
        rc = -1;
      }
      if (rc != 0) {
        drop(*track);
        return;
      }
      calls_.push_back(track);
    }
  }

  int32_t size() const { return static_cast<int32_t>(calls_.size()); }
  Call& operator[](int32_t track) const { return *calls_[static_cast<size_t>(track)]; }
  std::vector<driver_objects*> objects() const {
    std::vector<driver_objects*> out;
    for (Call* c : calls_) out.push_back(&c->obj);
    return out;
  }

 private:
  // A track's releases cannot fail the call: its storage is returned whatever they report.
  void drop(Call& track) {
    release_sequence seq(track.obj.main_err, true);
    release_(seq, track);
    release_objects(seq, track.obj);
    delete &track;
  }
  void (*release_)(release_sequence&, Call&);
  std::vector<Call*> calls_;
};

}  // namespace zoq::api
