#include "core/numerics/team_threads.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace zoq {
namespace {

// The runtime keeps the threads of the last team a thread started (GCC's: a team smaller than
// the last one lets the rest end, a larger one creates the difference), so the last team tells
// how many a region may ask for without a new thread being made.
std::mutex g_mutex;
pthread_t g_owner{};
bool g_owned = false;
int g_kept = 1;
std::atomic<int> g_limit{-1};

// The stack size the runtime gives its threads when the environment sets one (OMP_STACKSIZE,
// else GOMP_STACKSIZE: a number of kilobytes, or with a B, K, M or G suffix), else 0.
size_t runtime_stack_size() {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end == v) return 0;
    while (std::isspace(static_cast<unsigned char>(*end)) != 0) ++end;
    unsigned long long unit = 1024;
    switch (std::toupper(static_cast<unsigned char>(*end))) {
      case 'B': unit = 1; break;
      case 'K': unit = 1024; break;
      case 'M': unit = 1024ULL << 10; break;
      case 'G': unit = 1024ULL << 20; break;
      default: break;
    }
    return static_cast<size_t>(n * unit);
  }
  return 0;
}

pthread_mutex_t g_gate = PTHREAD_MUTEX_INITIALIZER;

extern "C" void* wait_at_gate(void*) {
  pthread_mutex_lock(&g_gate);
  pthread_mutex_unlock(&g_gate);
  return nullptr;
}

// Makes up to `count` threads that live at once, as a team's would, then lets them end; returns
// how many could be made.
int make_threads(int count) {
  const int limit = g_limit.load();
  if (limit >= 0) count = std::min(count, limit);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  if (const size_t stack = runtime_stack_size(); stack > 0) pthread_attr_setstacksize(&attr, stack);
  constexpr int kBatch = 64;
  pthread_t made[kBatch];
  int total = 0;
  // In batches, so that no list of threads need be allocated; each batch lives at once while
  // the threads of the batches before have ended, which a team of more than 64 extra threads
  // would need the more of.
  while (total < count) {
    const int want = std::min(kBatch, count - total);
    int n = 0;
    pthread_mutex_lock(&g_gate);
    while (n < want && pthread_create(&made[n], &attr, wait_at_gate, nullptr) == 0) ++n;
    pthread_mutex_unlock(&g_gate);
    for (int i = 0; i < n; ++i) pthread_join(made[i], nullptr);
    total += n;
    if (n < want) break;
  }
  pthread_attr_destroy(&attr);
  if (limit >= 0) g_limit.fetch_sub(total);
  return total;
}

}  // namespace

int affordable_team(int team) {
  if (team <= 1) return 1;
  // A region inside another gets one thread from the runtime and makes none.
  if (omp_get_active_level() >= omp_get_max_active_levels()) return team;
  std::lock_guard<std::mutex> hold(g_mutex);
  const pthread_t self = pthread_self();
  if (!g_owned || pthread_equal(g_owner, self) == 0) {
    g_owner = self;
    g_owned = true;
    g_kept = 1;
  }
  if (team > g_kept) team = g_kept + make_threads(team - g_kept);
  // A team of one runs without a region, leaving the runtime's threads as they were.
  if (team > 1) g_kept = team;
  return team;
}

void limit_new_threads(int count) { g_limit.store(count); }

}  // namespace zoq
