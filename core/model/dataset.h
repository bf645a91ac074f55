// The data set record: counts, category counts, responses, groups, frequencies, weights,
// covariates, clusters and names of one data set, filled and validated through put_ routines
// and read back as copies through get_ routines.
//
// Calling order (each row needs the ones before it where it names them):
//   put_nt; put_nrc / put_nrs (both reset the data and shape the record);
//   put_nstr, put_ncov, put_ncov_delta, put_ncov_tau;
//   put_y; put_strata, put_freq, then put_weight, put_cluster_information, put_cov;
//   name setters after the routine that made the names concerned.
// A repeated put_nrc / put_nrs, or a put_nt with a new value, drops y, strata, freq and cov and
// sets nstr back to 1 and the covariate counts to 0.
//
// Array arguments are read through their own extents (views count from 1); array results are
// (re)allocated by the routine and owned by the caller. Every routine returns 0 or -1.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::dataset {

using name8 = std::array<char, 8>;

inline constexpr int32_t kMaxItems = 999;       // citems or sitems
inline constexpr int32_t kMaxCategories = 999;  // per item
inline constexpr int32_t kMaxTimes = 99;
inline constexpr int32_t kMaxStrata = 999;
inline constexpr int32_t kMaxCovariates = 99;   // per regression

struct dataset_type {
  logical is_null = true;  // no category counts given yet
  int32_t nkase = 0;       // cases (rows of y); 0 = no responses held
  int32_t nci = 0;         // items measured once
  int32_t ni = 0;          // items measured at each time
  int32_t nt = 1;          // times
  int32_t nrcmax = 0;      // largest entry of nrc (INT32_MIN after an empty nrc)
  int32_t nrsmax = 0;      // largest entry of nrs
  int32_t ncov = 0;        // covariates of the class-membership regression
  int32_t ncov_delta = 0;  // covariates of the initial-status regression
  int32_t ncov_tau = 0;    // covariates of each transition regression
  int32_t nstr = 1;        // groups
  int32_t nclusters = 0;
  logical freq_specified = false;
  logical weight_specified = false;
  logical nstr_specified = false;
  logical cluster_specified = false;
  dynamic_array<int32_t, 1> nrc;                  // (nci) categories of each citem
  dynamic_array<int32_t, 1> nrs;                  // (ni) categories of each sitem
  dynamic_array<int32_t, 2> y;                    // (nkase, nci + ni*nt), 0 = missing
  const int32_t* y_in_place = nullptr;  // the caller's answers in place of y (put_y_in_place)
  dynamic_array<int32_t, 1> strata;               // (nkase) group of each case
  dynamic_array<int32_t, 1> clusters;             // (nkase) cluster number, 1..nclusters
  dynamic_array<int32_t, 1> clustercounts_kases;  // (nkase) cases in the cluster of case i
  dynamic_array<double, 1> freq;                  // (nkase) frequency of each case
  dynamic_array<double, 1> weight;                // (nkase) weight of each case
  dynamic_array<double, 2> cov;                   // (nkase, ncov + ncov_delta + ncov_tau*(nt-1))
  dynamic_array<double, 1> clustercounts_subjects;  // (nkase) subjects in the cluster of case i
  dynamic_array<str_elem, 1> citem_names{8};
  dynamic_array<str_elem, 1> sitem_names{8};
  dynamic_array<str_elem, 2> citem_levels{8};  // (nci, nrcmax)
  dynamic_array<str_elem, 2> sitem_levels{8};  // (ni, nrsmax)
  dynamic_array<str_elem, 1> cov_names{8};
  dynamic_array<str_elem, 1> strata_levels{8};
  name8 strata_name{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // New at every change of the answers or of their shape (answers_changed): what is made of the
  // answers alone may be kept while it stays the same.
  uint64_t answers_stamp = 0;
};

// Gives the record's answers a stamp no record has had.
void answers_changed(dataset_type& dataset);

// Releases every array and returns every field to its initial value.
int32_t nullify_dataset(dataset_type& dataset, error_type& err);
// Drops the responses and what depends on them (y, strata, freq, cov, nkase, covariate counts,
// nstr, freq_specified, nstr_specified, strata_name); keeps the shape, weights, clusters and
// names.
int32_t partially_nullify_dataset(dataset_type& dataset, error_type& err);

// ---- Item categories, times and responses
int32_t put_nrc(vector_view<const int32_t> nrc, dataset_type& dataset, error_type& err);
int32_t put_nrs(vector_view<const int32_t> nrs, dataset_type& dataset, error_type& err);
int32_t put_nt(int32_t nt, dataset_type& dataset, error_type& err);
int32_t put_y(matrix_view<const int32_t> y, dataset_type& dataset, error_type& err);
// As put_y, but a column-major y without gaps is left where it is instead of copied (at large N
// the answers are the largest array): the caller keeps it unchanged until the record drops it
// (nullify, a reshape or another put_y). Other layouts are copied.
int32_t put_y_in_place(matrix_view<const int32_t> y, dataset_type& dataset, error_type& err);
// The answers (nkase, nci + ni*nt) as held, copied or in place; null before put_y.
inline const int32_t* answers(const dataset_type& d) {
  return d.y.allocated() ? d.y.data() : d.y_in_place;
}
int32_t get_nrc(dynamic_array<int32_t, 1>& nrc, const dataset_type& dataset, error_type& err);
int32_t get_nrs(dynamic_array<int32_t, 1>& nrs, const dataset_type& dataset, error_type& err);
int32_t get_y(dynamic_array<int32_t, 2>& y, const dataset_type& dataset, error_type& err);
int32_t get_nt(int32_t& nt, const dataset_type& dataset, error_type& err);
int32_t get_nkase(int32_t& nkase, const dataset_type& dataset, error_type& err);
int32_t get_nci(int32_t& nci, const dataset_type& dataset, error_type& err);
int32_t get_ni(int32_t& ni, const dataset_type& dataset, error_type& err);

// ---- Groups, frequencies and weights
int32_t put_nstr(int32_t nstr, dataset_type& dataset, error_type& err);
int32_t get_nstr(int32_t& nstr, const dataset_type& dataset, error_type& err);
int32_t get_nstr_specified(logical& flag, const dataset_type& dataset, error_type& err);
int32_t put_strata(vector_view<const int32_t> strata, dataset_type& dataset, error_type& err);
int32_t get_strata(dynamic_array<int32_t, 1>& strata, const dataset_type& dataset,
                   error_type& err);
int32_t put_freq(vector_view<const double> freq, dataset_type& dataset, error_type& err);
int32_t get_freq(dynamic_array<double, 1>& freq, const dataset_type& dataset, error_type& err);
int32_t get_freq_specified(logical& flag, const dataset_type& dataset, error_type& err);
// Unless weight_option is set, the weights are rescaled so that the weighted number of
// subjects equals the number of subjects (frequencies taken into account when loaded).
int32_t put_weight(vector_view<const double> weight, dataset_type& dataset, bool weight_option,
                   error_type& err);
int32_t get_weight(dynamic_array<double, 1>& weight, const dataset_type& dataset,
                   error_type& err);
int32_t get_weight_specified(logical& flag, const dataset_type& dataset, error_type& err);
// Frequency times weight of each case (1.0 for a factor not loaded).
int32_t get_combined_weight(dynamic_array<double, 1>& combined_weight,
                            const dataset_type& dataset, error_type& err);

// ---- Covariates: columns are the ncov gamma covariates, the ncov_delta delta covariates,
// then ncov_tau covariates for each transition t = 1..nt-1 in turn.
int32_t put_ncov(int32_t n, dataset_type& dataset, error_type& err);
int32_t put_ncov_delta(int32_t n, dataset_type& dataset, error_type& err);
int32_t put_ncov_tau(int32_t n, dataset_type& dataset, error_type& err);
int32_t get_ncov(int32_t& n, const dataset_type& dataset, error_type& err);
int32_t get_ncov_delta(int32_t& n, const dataset_type& dataset, error_type& err);
int32_t get_ncov_tau(int32_t& n, const dataset_type& dataset, error_type& err);
int32_t put_cov(matrix_view<const double> cov, dataset_type& dataset, error_type& err);
int32_t get_cov(dynamic_array<double, 2>& cov, const dataset_type& dataset, error_type& err);

// ---- Clusters: positive identifiers recoded to 1..nclusters in order of first appearance.
// Identifiers whose largest value is 0 switch the clusters off.
int32_t put_cluster_information(vector_view<const int32_t> clusters, dataset_type& dataset,
                                error_type& err);
int32_t get_cluster_specified(logical& flag, const dataset_type& dataset, error_type& err);
// The two outputs are sized by the caller, nkase elements each.
int32_t get_cluster_information(vector_view<int32_t> clusters, vector_view<int32_t> counts,
                                int32_t& nclusters, const dataset_type& dataset,
                                error_type& err);
// Number of clusters and the smallest and largest number of subjects in a case's cluster.
int32_t get_cluster_summary(int32_t& nclusters, double& smallest, double& largest,
                            const dataset_type& dataset, error_type& err);

// ---- Names and level labels (8 characters each, stored exactly; the caller's element length
// is kept in the results).
int32_t put_citem_names(const dynamic_array<str_elem, 1>& citem_names, dataset_type& dataset,
                        error_type& err);
int32_t get_citem_names(dynamic_array<str_elem, 1>& citem_names, const dataset_type& dataset,
                        error_type& err);
int32_t put_citem_levels(const dynamic_array<str_elem, 2>& citem_levels, dataset_type& dataset,
                         error_type& err);
int32_t get_citem_levels(dynamic_array<str_elem, 2>& citem_levels, const dataset_type& dataset,
                         error_type& err);
int32_t put_sitem_names(const dynamic_array<str_elem, 1>& sitem_names, dataset_type& dataset,
                        error_type& err);
int32_t get_sitem_names(dynamic_array<str_elem, 1>& sitem_names, const dataset_type& dataset,
                        error_type& err);
int32_t put_sitem_levels(const dynamic_array<str_elem, 2>& sitem_levels, dataset_type& dataset,
                         error_type& err);
int32_t get_sitem_levels(dynamic_array<str_elem, 2>& sitem_levels, const dataset_type& dataset,
                         error_type& err);
// Takes ncov + ncov_delta + ncov_tau*(nt-1) names; the getter returns the first ncov.
int32_t put_cov_names(const dynamic_array<str_elem, 1>& cov_names, dataset_type& dataset,
                      error_type& err);
int32_t get_cov_names(dynamic_array<str_elem, 1>& cov_names, const dataset_type& dataset,
                      error_type& err);
int32_t put_strata_name(std::string_view strata_name, dataset_type& dataset, error_type& err);
// Cannot fail.
int32_t get_strata_name(name8& strata_name, const dataset_type& dataset);
int32_t put_strata_levels(const dynamic_array<str_elem, 1>& strata_levels, dataset_type& dataset,
                          error_type& err);
int32_t get_strata_levels(dynamic_array<str_elem, 1>& strata_levels, const dataset_type& dataset,
                          error_type& err);

}  // namespace zoq::dataset
