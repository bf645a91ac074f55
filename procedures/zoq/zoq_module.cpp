// Entry point of the ZOQ module: the host hands over its service table and receives the
// module's image-information record.
#include "procedures/common/frame.h"
#include "procedures/zoq/zoq.h"

extern "C" __attribute__((visibility("default"))) const host_image_info* mcn_main(
    const host_services* services) {
  return zoq::proc::enter_module<zoq::zoq::zoq_procedure_main>(services, "zoq");
}
