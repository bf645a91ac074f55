// Entry point of the ZAB module: the host hands over its service table and receives the
// module's image-information record.
#include "procedures/common/frame.h"
#include "procedures/zab/zab.h"

namespace {

void main_routine() { zoq::zab::zab_procedure_main(); }

const host_image_info kImage = {{'z', 'a', 'b', ' ', ' ', ' ', ' ', ' '}, main_routine,
                                HOST_API_VERSION};

}  // namespace

extern "C" __attribute__((visibility("default"))) const host_image_info* mcn_main(
    const host_services* services) {
  zoq::proc::set_host(services);
  return &kImage;
}
