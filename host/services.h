#pragma once
// The table of host services handed to every module.
#include "procedures/common/host_api.h"

namespace zoq::host {

class session;

// The table, its services working on `s` from now on (one session at a time).
const host_services& bind_services(session& s);
// Stops the services working on `s`, when they still do.
void unbind_services(const session& s);

}  // namespace zoq::host
