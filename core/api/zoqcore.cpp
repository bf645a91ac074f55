/*
 * Compares a module's three-part interface version with the library's own and sets one byte when
 * any part differs.
 */
#include "core/api/zoqcore.h"

#include "core/api/driver_frame.h"

extern "C" ZOQCORE_EXPORT void checkversion(const int32_t* interface_version,
                                            uint8_t* version_mismatch) {
  *version_mismatch = 0;
  for (int k = 0; k < 3; ++k) {
    // Reads the k-th character of the version text as one decimal digit, subtracting '0'.
    const int32_t own = zoq::api::kInterfaceVersionText[k] - '0';
    if (interface_version[k] != own) *version_mismatch = zoq::api::kTrueByte;
  }
}
