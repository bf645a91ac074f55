// The message-line builder under the names the estimation and interface layers still use; it
// lives in core/errors/report.h.
#pragma once

#include "core/errors/report.h"

namespace zoq::record_text {

using line = message_line;
using zoq::location;
using zoq::padded_number;

}  // namespace zoq::record_text
