// Loaders of the workspace: the data set (first of every fit; it begins with the reset) and
// the model, with the status-sequence tables.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/estimation/workspace/workspace.h"
#include "core/model/dataset.h"
#include "core/model/model.h"

namespace zoq::estimation {

// ---- Loaders --------------------------------------------------------------------------------
// Resets the workspace, copies the data set and derives the covariate matrices, case lists,
// response indicators and cluster information, those that `mode` keeps; clears is_null on
// success.
int32_t put_dataset(const zoq::dataset::dataset_type& dataset, mlworkspace& work,
                    error_type& err, load_mode mode = load_mode::complete);
// Takes nc / ns for the sides that have items.
int32_t put_model(const zoq::model::model_type& model, mlworkspace& work, error_type& err);

}  // namespace zoq::estimation
