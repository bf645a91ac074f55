// Starts of one step side by side. Every start is a function of its seed alone, so when one fit
// cannot keep the team busy several fits run at once, each in a lane: its own copy of the call's
// objects (workspace and records, set up as the call's) and a thread of the team. The starts are
// read back in their order afterwards, so nothing the caller sees depends on the lanes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "core/api/driver_frame.h"

namespace zoq::api {

// The storage all lanes besides the call's own may hold together.
inline constexpr int64_t kLaneStorage = int64_t{256} << 20;

// How the starts of one step run: `lanes` fits at once, each asking for `cores` threads.
struct lane_plan {
  int32_t lanes = 1;
  int32_t cores = 1;
};

// How `starts` fits of `work` units each (estimation's fit_work) end soonest on the team `cores`
// asks for, by a model of a fit's speed on t threads: one after another on the whole team, or
// side by side in lanes of one thread each, as few lanes as end them in as few rounds and with
// the extra lanes' storage (`lane_bytes` each) within kLaneStorage.
lane_plan plan_lanes(int32_t cores, int64_t work, int64_t starts, int64_t lane_bytes);

// Bytes a lane holding the workspace's model adds: its data set's and workspace's per-case
// arrays, over-rather than under-estimated.
int64_t lane_bytes(const estimation::mlworkspace& work);

// Runs start(lane, k) for k = 0 .. count-1 on the lanes whose objects `lanes` holds (lanes[0]
// the call's own), as many at once as there are lanes, each lane taking the next start as it
// comes free. A start reports a failure into its lane's main record and returns -1; the starts
// after it are then left out, and the failure of the first start in order that failed ends in
// lanes[0]'s main record after what it held before, as if the starts had run one after another.
// An exception inside a start is reported as report_exception does at `where`. Returns 0 or -1.
int32_t run_starts(int64_t count, const std::vector<driver_objects*>& lanes,
                   const std::function<int32_t(int32_t lane, int64_t k)>& start,
                   std::string_view where);

// The lanes of one call: lane 0 is the call itself, the others are calls of the same arguments
// that `set_up` puts in the call's state (0 or -1); each is released by `release` when the
// lanes end. A lane that cannot be made is left out, so storage that runs short only means
// fewer lanes.
template <class Call, class Args>
class call_lanes {
 public:
  call_lanes(Call& own, void (*release)(release_sequence&, Call&)) : release_(release) {
    calls_.push_back(&own);
  }
  call_lanes(const call_lanes&) = delete;
  call_lanes& operator=(const call_lanes&) = delete;
  ~call_lanes() {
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
      Call* lane = nullptr;
      try {
        lane = new Call(args);
      } catch (const std::bad_alloc&) {
        return;
      }
      int32_t rc = -1;
      try {
        rc = obtain_records(lane->obj) == 0 ? set_up(*lane) : -1;
      } catch (...) {
        rc = -1;
      }
      if (rc != 0) {
        drop(*lane);
        return;
      }
      calls_.push_back(lane);
    }
  }

  int32_t size() const { return static_cast<int32_t>(calls_.size()); }
  Call& operator[](int32_t lane) const { return *calls_[static_cast<size_t>(lane)]; }
  std::vector<driver_objects*> objects() const {
    std::vector<driver_objects*> out;
    for (Call* c : calls_) out.push_back(&c->obj);
    return out;
  }

 private:
  // A lane's releases cannot fail the call: its storage is returned whatever they report.
  void drop(Call& lane) {
    release_sequence seq(lane.obj.main_err, true);
    release_(seq, lane);
    release_objects(seq, lane.obj);
    delete &lane;
  }
  void (*release_)(release_sequence&, Call&);
  std::vector<Call*> calls_;
};

}  // namespace zoq::api
