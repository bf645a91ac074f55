// A procedure module whose step body is supplied by the test executable that loaded the host, so
// tests can drive procedure routines through the real host services one piece at a time.
#include "procedures/common/host_api.h"

namespace {

const host_services* g_host = nullptr;
void (*g_body)(const host_services*, void*) = nullptr;
void* g_context = nullptr;

void main_routine() {
  if (g_body != nullptr) g_body(g_host, g_context);
  g_host->host_exit(0, 0);
}

const host_image_info kInfo = {
    {'z', 'u', 'n', 'i', 't', ' ', ' ', ' '}, main_routine, HOST_API_VERSION};

}  // namespace

extern "C" __attribute__((visibility("default"))) void zunit_set_body(
    void (*body)(const host_services*, void*), void* context) {
  g_body = body;
  g_context = context;
}

extern "C" __attribute__((visibility("default"))) const host_image_info* mcn_main(
    const host_services* services) {
  g_host = services;
  return &kInfo;
}
