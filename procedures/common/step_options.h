#pragma once
// What the option records of both procedures hold alike. Every array lives in host memory for
// the step; nothing here owns anything.
#include <cstdint>

#include "procedures/common/host_api.h"

namespace zoq::proc {

struct step_options {
  const host_options* options = nullptr;  // the step's option context

  // Data set descriptors; null when the option is absent (DATA= always has one).
  host_data_set* data = nullptr;
  host_data_set* outpost = nullptr;
  host_data_set* outest = nullptr;
  host_data_set* outparam = nullptr;
  host_data_set* start = nullptr;
  host_data_set* restrict_data = nullptr;

  // Counts.
  int64_t nobs = 0;            // observations of DATA= as the host reports them
  int32_t nvars = 0;           // variables of DATA=
  int64_t start_nobs = 0;      // 0 when START= is absent
  int32_t start_nvars = 0;
  int64_t restrict_nobs = 0;   // 0 when RESTRICT= is absent
  int32_t restrict_nvars = 0;
  int32_t nid = 0;
  const int32_t* id_vars = nullptr;  // variable numbers of DATA=, owned by the option context
  int32_t ngroupnames = 0;
  int32_t nread = 0;           // length of read_list

  int32_t maxiter = 5000;
  double criterion = 1e-6;
  int32_t cores = 1;

  // Names, blank-padded, each in the procedure's name length: items, covariates and group
  // names (GROUPNAMES values), in the order the procedure gives.
  char* item_names = nullptr;
  char* cov_names = nullptr;
  char* group_names = nullptr;

  // CATEGORIES as parsed.
  int32_t ncategories = 0;
  const double* categories = nullptr;  // owned by the option context

  // Variables read from DATA=, in the order the procedure gives; read_buffer holds one
  // observation's values in the same order.
  int32_t* read_list = nullptr;
  double* read_buffer = nullptr;
  host_read_record* data_record = nullptr;  // DATA= read record, kept for the OUTPOST= pass
};

}  // namespace zoq::proc
