#include "host/tasks.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zoq::host {
namespace {

// A while a thread looks for the next call before it sleeps: the passes of a module come one after
// another, and a thread asleep is woken by a system call, a wake-up of tens of microseconds.
constexpr auto kLookAhead = std::chrono::microseconds(50);

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins on `done` for kLookAhead at most; whether it came true.
template <class Done>
bool look_ahead(const Done& done) noexcept {
  const auto until = std::chrono::steady_clock::now() + kLookAhead;
  for (int32_t i = 1;; ++i) {
    if (done()) return true;
    pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
  }
}

class task_pool {
 public:
  ~task_pool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  void run(int32_t tasks, int32_t threads, void (*task)(void*, int32_t), void* context) noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    if (busy_) {  // asked from a task: no thread waits here for itself
      hold.unlock();
      for (int32_t i = 0; i < tasks; ++i) task(context, i);
      return;
    }
    busy_ = true;
    hire(threads - 1);
    task_ = task;
    context_ = context;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    wanted_ = std::min<int32_t>(threads - 1, static_cast<int32_t>(workers_.size()));
    job_.store(job_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    const bool asleep = sleepers_ > 0;
    hold.unlock();
    if (asleep) wake_.notify_all();
    take();
    hold.lock();
    // No helper joins once this one has taken the last task; those that joined are waited for.
    wanted_ = 0;
    hold.unlock();
    if (!look_ahead([&] { return working_.load(std::memory_order_acquire) == 0; })) {
      hold.lock();
      done_.wait(hold, [&] { return working_.load(std::memory_order_acquire) == 0; });
      hold.unlock();
    }
    hold.lock();
    busy_ = false;
  }

 private:
  // Workers up to `count` (lock held); one that cannot start leaves the others the work.
  void hire(int32_t count) noexcept {
    try {
      while (static_cast<int32_t>(workers_.size()) < count)
        workers_.emplace_back([this] { work(); });
    } catch (...) {
    }
  }
  void take() noexcept {
    for (int32_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_;)
      task_(context_, i);
  }
  void work() noexcept {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
      while (!stopping_ && job_.load(std::memory_order_relaxed) == seen) {
        hold.unlock();
        const bool next = look_ahead(
            [&] { return job_.load(std::memory_order_acquire) != seen; });
        hold.lock();
        if (next || stopping_ || job_.load(std::memory_order_relaxed) != seen) break;
        ++sleepers_;
        wake_.wait(hold);
        --sleepers_;
      }
      if (stopping_) return;
      seen = job_.load(std::memory_order_relaxed);
      if (wanted_ == 0) continue;  // taken up, or over: the next call
      --wanted_;
      working_.fetch_add(1, std::memory_order_relaxed);
      hold.unlock();
      take();
      if (working_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        hold.lock();
        done_.notify_one();
      } else {
        hold.lock();
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> workers_;
  bool stopping_ = false, busy_ = false;
  std::atomic<uint64_t> job_{0};     // calls so far; changed with the lock held
  int32_t wanted_ = 0, sleepers_ = 0;
  std::atomic<int32_t> working_{0};  // helpers in the call at hand
  void (*task_)(void*, int32_t) = nullptr;
  void* context_ = nullptr;
  int32_t tasks_ = 0;
  std::atomic<int32_t> next_{0};
};

}  // namespace

int32_t usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int32_t>(std::min(n, 1024u)) : 1;
}

void run_tasks(int32_t tasks, int32_t threads, void (*task)(void* context, int32_t index),
               void* context) noexcept {
  if (tasks < 1) return;
  threads = std::min({threads, tasks, usable_cpus()});
  if (threads < 2) {
    for (int32_t i = 0; i < tasks; ++i) task(context, i);
    return;
  }
  static task_pool pool;
  pool.run(tasks, threads, task, context);
}

}  // namespace zoq::host
