#pragma once
// Finding and loading a procedure module.
#include <filesystem>
#include <string>
#include <string_view>

#include "host/outcome.h"
#include "procedures/common/host_api.h"

namespace zoq::host {

// Loads lib<name>.so from the modules directory and hands its entry the service table; returns
// null and the reason on failure.
const host_image_info* load_module(const std::filesystem::path& modules_dir,
                                   std::string_view procedure, const host_services& services,
                                   outcome& error);

}  // namespace zoq::host
