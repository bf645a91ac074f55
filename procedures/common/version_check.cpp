// The only piece of the frame that calls into zoqcore, kept apart so that the rest of the frame
// links without the library.
#include "core/api/zoqcore.h"
#include "procedures/common/frame.h"

namespace zoq::proc {

void check_library_version(library_handoff& handoff, const char* mismatch_message) {
  checkversion(handoff.version, &handoff.error_flag);
  if (handoff.error_flag != 0) {
    log(mismatch_message);
    log(" ");
    end_step(kReturnError);
  }
}

}  // namespace zoq::proc
