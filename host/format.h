#pragma once
// Rendering of the host's printf-like formats with typed values.
#include <cstdint>
#include <string>

#include "procedures/common/host_api.h"

namespace zoq::host {

// Appends the rendering of `format` to `line`; column directives (%Nt) count from the start of
// `line`, so text appended to a listing line lines up with what the line already holds.
void format_append(std::string& line, const char* format, const host_value* values,
                   int32_t count);

std::string format_text(const char* format, const host_value* values, int32_t count);

}  // namespace zoq::host
