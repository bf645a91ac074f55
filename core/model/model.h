// The model record: numbers of latent classes and statuses with their 8-character names.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"

namespace zoq::model {

inline constexpr int32_t kMaxLatent = 99;

struct model_type {
  logical is_null = true;  // until a count other than 0 (and other than the stored one) is put
  int32_t nc = 1;          // latent classes, 0 to 99
  int32_t ns = 1;          // latent statuses, 0 to 99
  dynamic_array<str_elem, 1> class_names{8};
  dynamic_array<str_elem, 1> status_names{8};
};

// Releases both name arrays and returns the record to its initial state. On a failed release
// nc and ns are already 1 and is_null keeps its value.
int32_t nullify_model(model_type& model, error_type& err);

// Store a count 0..99 and, when it changes to a value other than 0, default names
// LCLA_01.. / LSTA_01.. (a count equal to the stored one changes nothing).
int32_t put_nc(int32_t nc, model_type& model, error_type& err);
int32_t put_ns(int32_t ns, model_type& model, error_type& err);
int32_t get_nc(int32_t& nc, const model_type& model, error_type& err);
int32_t get_ns(int32_t& ns, const model_type& model, error_type& err);

// Replace the names; need a shaped record and exactly nc (ns) names. Each element is copied
// into 8 characters (cut or blank-padded).
int32_t put_class_names(const dynamic_array<str_elem, 1>& class_names, model_type& model,
                        error_type& err);
int32_t put_status_names(const dynamic_array<str_elem, 1>& status_names, model_type& model,
                         error_type& err);
// (Re)allocate `class_names` with nc entries (ns for statuses) and copy; fail when the record
// holds no names. The caller's element length is kept.
int32_t get_class_names(dynamic_array<str_elem, 1>& class_names, const model_type& model,
                        error_type& err);
int32_t get_status_names(dynamic_array<str_elem, 1>& status_names, const model_type& model,
                         error_type& err);

}  // namespace zoq::model
