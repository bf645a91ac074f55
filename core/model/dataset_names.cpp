/*
 * Stores and returns the names that label a data set: item names and level tables for both kinds
 * of items, covariate names, the strata name and the strata level names. Each list or table is
 * described by a names_kind entry and passes through one of four shared routines. put_list and
 * put_table copy the caller's array into the record once the counts exist and the shape matches.
 * get_list and get_table copy the stored array out after checking that it covers what the counts
 * in force now ask for.
 */
#include "core/model/dataset_internal.h"
#include "core/storage/allocation.h"

namespace zoq::dataset {

using namespace detail;
using namespace dynamic_allocation;

namespace {

// Second line of every shape refusal, after a line naming the argument.
constexpr std::string_view kNotConform = "does not conform to the current data.";

// One list or table of names: its routines' words and the counts that shape it.
struct names_kind {
  // Routine named in refusals from the setter; get_routine plays the same part for the getter.
  std::string_view put_routine;
  std::string_view get_routine;
  std::string_view arg;  // argument / field name in the messages
  // Object names handed to the allocators for the stored copy and the caller's copy.
  std::string_view put_obj;
  std::string_view get_obj;
};

constexpr names_kind kCitemNames{"put_citem_names", "get_citem_names", "citem_names",
                                 "put_citem_names: dataset%citem_names",
                                 "get_citem_names: citem_names"};
constexpr names_kind kSitemNames{"put_sitem_names", "get_sitem_names", "sitem_names",
                                 "put_sitem_names: dataset%sitem_names",
                                 "get_sitem_names: sitem_names"};
constexpr names_kind kCovNames{"put_cov_names", "get_cov_names", "cov_names",
                               "put_cov_names: dataset%cov_names", "get_cov_names: cov_names"};
constexpr names_kind kStrataLevels{"put_strata_levels", "get_strata_levels", "strata_levels",
                                   "put_strata_levels: dataset%strata_levels",
                                   "get_strata_levels: strata_levels"};
constexpr names_kind kCitemLevels{"put_citem_levels", "get_citem_levels", "citem_levels",
                                  "put_citem_levels: dataset%citem_levels",
                                  "get_citem_levels: citem_levels"};
constexpr names_kind kSitemLevels{"put_sitem_levels", "get_sitem_levels", "sitem_levels",
                                  "put_sitem_levels: dataset%sitem_levels",
                                  "get_sitem_levels: sitem_levels"};

// A level table of no items has no columns even though the largest count is then INT32_MIN.
int64_t columns_of(int32_t max_count) { return max_count > 0 ? max_count : 0; }

// count is the length the record's counts require. A list of any other length is refused before
// anything is allocated, so the stored list keeps its old contents on refusal.
int32_t put_list(const names_kind& k, const dynamic_array<str_elem, 1>& in, int64_t count,
                 dynamic_array<str_elem, 1>& stored, const dataset_type& d, error_type& err) {
  if (refuse_without_counts(d, k.put_routine, err)) return -1;
  if (in.size() != count) {
    const line l1 = line("Dimension of the argument ").add(k.arg);
    return report_error(err, location(k.put_routine, kModule), {l1.view(), kNotConform});
  }
  if (str1_alloc(stored, static_cast<int32_t>(count), err, {}, k.put_obj) != 0) return -1;
  // The caller's array may start at any lower bound; it is read from lbound(1) and stored from 1.
  for (int64_t i = 0; i < count; ++i) stored.set(in.get(in.lbound(1) + i), i + 1);
  return 0;
}

int32_t put_table(const names_kind& k, const dynamic_array<str_elem, 2>& in, int64_t rows,
                  int64_t cols, dynamic_array<str_elem, 2>& stored, const dataset_type& d,
                  error_type& err) {
  if (refuse_without_counts(d, k.put_routine, err)) return -1;
  // Extent 1 must equal the rows (one per item) and extent 2 the columns; the first dimension that
  // does not match is named.
  for (int dim = 1; dim <= 2; ++dim) {
    if (in.extent(dim) != (dim == 1 ? rows : cols)) {
      const line l1 = line("Dimension ").add(dim == 1 ? "1" : "2").add(" of the argument ").add(k.arg);
      return report_error(err, location(k.put_routine, kModule), {l1.view(), kNotConform});
    }
  }
  if (str2_alloc(stored, static_cast<int32_t>(rows), static_cast<int32_t>(cols), err, {}, {},
                 k.put_obj) != 0)
    return -1;
  // Copied column by column from the caller's lower bounds into a table indexed from 1.
  for (int64_t c = 0; c < cols; ++c)
    for (int64_t r = 0; r < rows; ++r)
      stored.set(in.get(in.lbound(1) + r, in.lbound(2) + c), r + 1, c + 1);
  return 0;
}

// The stored names must be at least as many as the counts now ask for: a count can grow
// (put_ncov) without the names being made again.
bool refuse_missing(const names_kind& k, bool allocated, bool enough, error_type& err) {
  // Allocation is tested first, so an absent array gets the "not yet specified" message even
  // though enough is then false too.
  if (!allocated) {
    const line l1 = line("The ").add(k.arg).add(" array has not yet been specified.");
    report_error(err, location(k.get_routine, kModule), {l1.view()});
    return true;
  }
  if (!enough) {
    const line l1 = line("Dimension of the stored ").add(k.arg);
    report_error(err, location(k.get_routine, kModule), {l1.view(), kNotConform});
    return true;
  }
  return false;
}

int32_t get_list(const names_kind& k, dynamic_array<str_elem, 1>& out, int64_t count,
                 const dynamic_array<str_elem, 1>& stored, error_type& err) {
  if (refuse_missing(k, stored.allocated(), stored.size() >= count, err)) return -1;
  if (str1_alloc(out, static_cast<int32_t>(count), err, {}, k.get_obj) != 0) return -1;
  // Only the first count entries go out; stored entries past the count stay behind.
  for (int64_t i = 1; i <= count; ++i) out.set(stored.get(i), i);
  return 0;
}

int32_t get_table(const names_kind& k, dynamic_array<str_elem, 2>& out, int64_t rows,
                  int64_t cols, const dynamic_array<str_elem, 2>& stored, error_type& err) {
  // Both extents must cover the current rows and columns. A larger stored table is returned cut to
  // rows x cols.
  const bool enough = stored.extent(1) >= rows && stored.extent(2) >= cols;
  if (refuse_missing(k, stored.allocated(), enough, err)) return -1;
  if (str2_alloc(out, static_cast<int32_t>(rows), static_cast<int32_t>(cols), err, {}, {},
                 k.get_obj) != 0)
    return -1;
  for (int64_t c = 1; c <= cols; ++c)
    for (int64_t r = 1; r <= rows; ++r) out.set(stored.get(r, c), r, c);
  return 0;
}

}  // namespace

int32_t put_citem_names(const dynamic_array<str_elem, 1>& names, dataset_type& d,
                        error_type& err) {
  return put_list(kCitemNames, names, d.nci, d.citem_names, d, err);
}

int32_t get_citem_names(dynamic_array<str_elem, 1>& names, const dataset_type& d,
                        error_type& err) {
  return get_list(kCitemNames, names, d.nci, d.citem_names, err);
}

int32_t put_citem_levels(const dynamic_array<str_elem, 2>& levels, dataset_type& d,
                         error_type& err) {
  // columns_of turns a non-positive nrcmax into zero columns.
  return put_table(kCitemLevels, levels, d.nci, columns_of(d.nrcmax), d.citem_levels, d, err);
}

int32_t get_citem_levels(dynamic_array<str_elem, 2>& levels, const dataset_type& d,
                         error_type& err) {
  return get_table(kCitemLevels, levels, d.nci, columns_of(d.nrcmax), d.citem_levels, err);
}

int32_t put_sitem_names(const dynamic_array<str_elem, 1>& names, dataset_type& d,
                        error_type& err) {
  return put_list(kSitemNames, names, d.ni, d.sitem_names, d, err);
}

int32_t get_sitem_names(dynamic_array<str_elem, 1>& names, const dataset_type& d,
                        error_type& err) {
  return get_list(kSitemNames, names, d.ni, d.sitem_names, err);
}

int32_t put_sitem_levels(const dynamic_array<str_elem, 2>& levels, dataset_type& d,
                         error_type& err) {
  return put_table(kSitemLevels, levels, d.ni, columns_of(d.nrsmax), d.sitem_levels, d, err);
}

int32_t get_sitem_levels(dynamic_array<str_elem, 2>& levels, const dataset_type& d,
                         error_type& err) {
  return get_table(kSitemLevels, levels, d.ni, columns_of(d.nrsmax), d.sitem_levels, err);
}

int32_t put_cov_names(const dynamic_array<str_elem, 1>& names, dataset_type& d,
                      error_type& err) {
  // The expected length counts every covariate column. With ncov = 2, ncov_delta = 1, nt = 3 and
  // ncov_tau = 2 that is 2 + 1 + 2 * 2 = 7 names.
  return put_list(kCovNames, names, covariate_columns(d), d.cov_names, d, err);
}

int32_t get_cov_names(dynamic_array<str_elem, 1>& names, const dataset_type& d,
                      error_type& err) {
  // Returns the first d.ncov stored names.
  return get_list(kCovNames, names, d.ncov, d.cov_names, err);
}

int32_t put_strata_name(std::string_view name, dataset_type& d, error_type& err) {
  if (refuse_without_counts(d, "put_strata_name", err)) return -1;
  // Copies into the fixed-width field, padding a shorter name with blanks and cutting a longer one
  // to the field's size.
  for (size_t k = 0; k < d.strata_name.size(); ++k)
    d.strata_name[k] = k < name.size() ? name[k] : ' ';
  return 0;
}

// No check and no error argument; after any reset or nullify this returns the blank name.
int32_t get_strata_name(name8& name, const dataset_type& d) {
  name = d.strata_name;
  return 0;
}

int32_t put_strata_levels(const dynamic_array<str_elem, 1>& levels, dataset_type& d,
                          error_type& err) {
  // nstr is 1 after each reset, so one level name is expected unless the strata count has been set
  // since.
  return put_list(kStrataLevels, levels, d.nstr, d.strata_levels, d, err);
}

int32_t get_strata_levels(dynamic_array<str_elem, 1>& levels, const dataset_type& d,
                          error_type& err) {
  return get_list(kStrataLevels, levels, d.nstr, d.strata_levels, err);
}

}  // namespace zoq::dataset
