// Entry point of the ZAB module: the host hands over its service table and receives the
// module's image-information record.
#include "procedures/common/frame.h"
#include "procedures/zab/zab.h"

extern "C" __attribute__((visibility("default"))) const host_image_info* mcn_main(
    const host_services* services) {
  return zoq::proc::enter_module<zoq::zab::zab_procedure_main>(services, "zab");
}
