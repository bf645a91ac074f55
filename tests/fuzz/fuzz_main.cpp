// The libFuzzer executable of one entry, chosen by ZOQ_FUZZ_ENTRY when it is built.
#include <cstring>

#include "tests/fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto run = [] {
    for (const auto& e : zoq::fuzz::kEntries)
      if (std::strcmp(e.name, ZOQ_FUZZ_ENTRY) == 0) return e.run;
    __builtin_trap();
  }();
  run(data, size);
  return 0;
}
