// The models the forward-backward kernel serves.
#pragma once

#include "core/estimation/workspace.h"

namespace zoq::estimation::detail {

// Whether the workspace's model has statuses or times.
inline bool has_times(const mlworkspace& w) { return w.ni > 0 || w.ns > 1 || w.nt > 1; }

}  // namespace zoq::estimation::detail
