/*
 * Holds a model's latent class and status counts and their names. put_nc and put_ns share
 * put_count, which checks the range, stores the count and fills default names. The name setters
 * and getters share put_names and get_names, with a latent_kind table supplying each one's
 * routine, message and object words. Names can be replaced only after a count has cleared is_null,
 * and they must then match the count in force.
 */
#include "core/model/model.h"

#include <string_view>

#include "core/errors/report.h"
#include "core/storage/allocation.h"

namespace zoq::model {

namespace {

using line = message_line;
using namespace dynamic_allocation;

constexpr std::string_view kModule = "model";

// The two halves of the record differ only in these words.
struct latent_kind {
  std::string_view put_count;       // routine that sets the count
  std::string_view count_text;      // first line of the range refusal
  std::string_view prefix;          // default name prefix
  std::string_view put_count_obj;   // object name of the default names
  std::string_view put_names;       // routine that replaces the names
  std::string_view put_names_dim;   // its dimension refusal
  std::string_view put_names_obj;
  std::string_view get_names;
  std::string_view get_names_missing;
  std::string_view get_names_obj;
};

constexpr latent_kind kClasses{
    "put_nc", "The number of latent classes specified was ", "LCLA_", "put_nc: model%class_names",
    "put_class_names", "Dimension of the argument class_names", "put_class_names: model%class_names",
    "get_class_names", "The class_names array has not yet been specified.",
    "get_class_names: class_names"};
constexpr latent_kind kStatuses{
    "put_ns", "The number of latent statuses specified was ", "LSTA_", "put_ns: model%status_names",
    "put_status_names", "Dimension of the argument status_names",
    "put_status_names: model%status_names", "get_status_names",
    "The status_names array has not yet been specified.", "get_status_names: status_names"};

int32_t put_count(const latent_kind& k, int32_t n, int32_t& count,
                  dynamic_array<str_elem, 1>& names, model_type& model, error_type& err) {
  // The range is 0 to kMaxLatent, and the check runs before anything changes.
  if (n < 0 || n > kMaxLatent) {
    const line l1 = line(k.count_text).num(n);
    const line l2 = line("The allowable range is 0 to ").num(kMaxLatent);
    return report_error(err, location(k.put_count, kModule), {l1.view(), l2.view()});
  }
  // A count equal to the current one returns at once and keeps any names set earlier. After
  // nullify_model both counts are 1, so put_nc(1) or put_ns(1) then stores no names and the getter
  // refuses.
  if (n == count) return 0;
  count = n;
  // A count of 0 is stored but leaves is_null and any existing names as they were. The getter then
  // returns an empty list if names were stored before, and refuses otherwise.
  if (n == 0) return 0;
  // This is the only place is_null is cleared, so a model becomes nameable only once a count is
  // positive.
  model.is_null = false;
  if (str1_alloc(names, n, err, {}, k.put_count_obj) != 0) return -1;
  for (int32_t c = 1; c <= n; ++c) {
    // Each default name is the prefix, then padded_number(c, 2), then a trailing blank.
    const line name = line(k.prefix).add(padded_number(c, 2).view()).add(" ");
    names.set(name.view(), c);
  }
  return 0;
}

int32_t put_names(const latent_kind& k, const dynamic_array<str_elem, 1>& in, int32_t count,
                  dynamic_array<str_elem, 1>& names, const model_type& model, error_type& err) {
  // is_null is shared by both halves: a positive count of either kind lets names of both kinds be
  // set.
  if (static_cast<bool>(model.is_null)) {
    return report_error(
        err, location(k.put_names, kModule),
        {"The property could not be set because", "NC or NS have not yet been specified."});
  }
  // The length must equal the count in force, for example 3 names after put_nc(3).
  if (in.size() != count) {
    return report_error(err, location(k.put_names, kModule),
                        {k.put_names_dim, "does not conform to the current model."});
  }
  if (str1_alloc(names, count, err, {}, k.put_names_obj) != 0) return -1;
  // Read from the caller's lower bound and stored from 1.
  for (int64_t c = 0; c < count; ++c) names.set(in.get(in.lbound(1) + c), c + 1);
  return 0;
}

int32_t get_names(const latent_kind& k, dynamic_array<str_elem, 1>& out, int32_t count,
                  const dynamic_array<str_elem, 1>& names, error_type& err) {
  if (!names.allocated()) {
    return report_error(err, location(k.get_names, kModule), {k.get_names_missing});
  }
  // out is sized by the count, not by the stored list.
  if (str1_alloc(out, count, err, {}, k.get_names_obj) != 0) return -1;
  // A stored list is never shorter than the count; blanks would stand for anything missing.
  for (int64_t c = 1; c <= count; ++c) out.set(c <= names.size() ? names.get(c) : "", c);
  return 0;
}

}  // namespace

int32_t nullify_model(model_type& model, error_type& err) {
  // The counts return to 1, not 0, while both name lists are released.
  model.nc = 1;
  model.ns = 1;
  // A failed release of the class names skips the status names and leaves is_null unchanged.
  if (str1_dealloc(model.class_names, err) != 0 || str1_dealloc(model.status_names, err) != 0) {
    return report_error(err, location("nullify_model", kModule),
                        {"Could not deallocate part of model_type."});
  }
  model.is_null = true;
  return 0;
}

int32_t put_nc(int32_t nc, model_type& model, error_type& err) {
  return put_count(kClasses, nc, model.nc, model.class_names, model, err);
}

int32_t put_ns(int32_t ns, model_type& model, error_type& err) {
  return put_count(kStatuses, ns, model.ns, model.status_names, model, err);
}

int32_t get_nc(int32_t& nc, const model_type& model, error_type&) {
  nc = model.nc;
  return 0;
}

int32_t get_ns(int32_t& ns, const model_type& model, error_type&) {
  ns = model.ns;
  return 0;
}

int32_t put_class_names(const dynamic_array<str_elem, 1>& class_names, model_type& model,
                        error_type& err) {
  return put_names(kClasses, class_names, model.nc, model.class_names, model, err);
}

int32_t put_status_names(const dynamic_array<str_elem, 1>& status_names, model_type& model,
                         error_type& err) {
  return put_names(kStatuses, status_names, model.ns, model.status_names, model, err);
}

int32_t get_class_names(dynamic_array<str_elem, 1>& class_names, const model_type& model,
                        error_type& err) {
  return get_names(kClasses, class_names, model.nc, model.class_names, err);
}

int32_t get_status_names(dynamic_array<str_elem, 1>& status_names, const model_type& model,
                         error_type& err) {
  return get_names(kStatuses, status_names, model.ns, model.status_names, err);
}

}  // namespace zoq::model
