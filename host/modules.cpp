#include "host/modules.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <string>

#include "host/names.h"

namespace zoq::host {
namespace {

bool valid_procedure_name(std::string_view name) { return valid_data_set_name(name); }

// Modules whose dlopen failed in this process, with why. The loader's state is the process's:
// once a load has failed part way (storage running short while the loader records where the
// module's code lies), the module loaded again runs, but an exception thrown through its frames,
// as every step's end is, finds no handler and ends the run.
std::map<std::string, std::string>& failed_loads() {
  static std::map<std::string, std::string> failed;
  return failed;
}

}  // namespace

const host_image_info* load_module(const std::filesystem::path& modules_dir,
                                   std::string_view procedure, const host_services& services,
                                   outcome& error) {
  const auto fail = [&error](std::string message) -> const host_image_info* {
    error = outcome::failure(std::move(message));
    return nullptr;
  };
  if (!valid_procedure_name(procedure))
    return fail(std::string("'").append(procedure).append("' is not a valid procedure name"));
  // A look that fails says why: memory that runs short, or a link that loops, is no missing
  // module nor one outside the directory.
  std::error_code ec;
  const auto dir = std::filesystem::canonical(modules_dir, ec);
  if (ec)
    return fail("the modules directory " + modules_dir.string() + " cannot be reached: " +
                ec.message());
  const std::string stem = lower(procedure);
  const auto path = dir / ("lib" + stem + ".so");
  const auto unreachable = [&] {
    return fail("module " + path.string() + " cannot be reached: " + ec.message());
  };
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found || (!ec && !is_regular_file(st)))
    return fail("procedure " + upper(procedure) + " was not found (no " + path.string() + ")");
  if (ec) return unreachable();
  // A link that leads out of the modules directory is refused.
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return unreachable();
  if (real.parent_path() != dir)
    return fail("module " + path.string() + " lies outside the modules directory");
  if (const auto failed = failed_loads().find(real.string()); failed != failed_loads().end())
    return fail("module " + real.string() + " is not loaded again: its loading failed earlier in "
                "this run (" + failed->second + "), and a module whose loading failed cannot run "
                "safely in the same run; run the program again");
  void* handle = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    const std::string reason = why ? why : "unknown reason";
    failed_loads()[real.string()] = reason;
    return fail("module " + real.string() + " cannot be loaded: " + reason);
  }
  auto entry = reinterpret_cast<host_module_entry>(dlsym(handle, "mcn_main"));
  if (entry == nullptr) {
    dlclose(handle);
    return fail("module " + real.string() + " has no entry point mcn_main");
  }
  const host_image_info* info = entry(&services);
  std::string expected = stem.substr(0, 8);
  expected.resize(8, ' ');
  // A module that does not describe its procedure stays loaded: its entry has run.
  if (info == nullptr || info->main_routine == nullptr ||
      std::memcmp(info->procedure, expected.data(), 8) != 0)
    return fail("module " + real.string() + " does not describe procedure " + upper(procedure));
  if (info->api_version != HOST_API_VERSION)
    return fail("module " + real.string() + " was built for host services version " +
                std::to_string(info->api_version) + ", this host offers " +
                std::to_string(HOST_API_VERSION));
  return info;
}

}  // namespace zoq::host
