#pragma once
// The table of host services handed to every module.
#include <cstdio>
#include <filesystem>

#include "host/data_directory.h"
#include "host/listing.h"
#include "host/options.h"
#include "host/step.h"
#include "procedures/common/host_api.h"

namespace zoq::host {

// What the services work on while a step runs.
struct service_context {
  std::FILE* log;
  listing* print;
  step_state* step;
  data_set_provider* data_sets;  // for the data sets that the statements name
  data_directory data_dir;
};

// The table, its services working on `c` from now on (one step at a time).
const host_services& bind_services(const service_context& c);
// Stops the services working on the step that was bound.
void unbind_services();

}  // namespace zoq::host
