// A PROC ZAB module as it was built for the argument lists of interface 4, 3, 2 (runzab of 86
// arguments and runzoq of 73, before `saturated` came in at runzab's 79th and runzoq's 66th).
// Beside a library of other lists it must be refused before any export but checkversion is
// called: called anyway, the library would take its arguments one place off.
#include "procedures/common/frame.h"

namespace {

void old_interface_main() {
  zoq::proc::library_handoff& handoff = *zoq::proc::begin_handoff();
  const int32_t old_lists[3] = {4, 3, 2};
  for (int k = 0; k < 3; ++k) handoff.version[k] = old_lists[k];
  zoq::proc::check_library_version(handoff,
                                   "%1zThe ZOQ library has an incorrect version number.");
  // What would pass the old lists to runzab: the test fails if the step gets here.
  zoq::proc::log("%3zThe library took interface 4, 3, 2.");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const host_image_info* mcn_main(
    const host_services* services) {
  return zoq::proc::enter_module<old_interface_main>(services, "zab");
}
