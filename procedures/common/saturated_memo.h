#pragma once
// The saturated model of an incomplete table, kept from one step of a run to the next. Choosing
// the number of classes fits one table again and again, and its saturated model can cost more
// than all the fits; it depends on the table alone. What the library returned is kept beside
// the digest of exactly the arrays it was fitted from, and handed back to it for the same ones.
// A few fixed slots of the module's own, so nothing outlives a step in host memory.
#include <cstdint>

#include "core/api/zoqcore.h"
#include "procedures/common/table_digest.h"

namespace zoq::proc {

// What a step asks the library for (the `saturated` argument), and the table it asks it of.
struct saturated_plan {
  int32_t mode = ZOQCORE_SATURATED_FIT;
  digest_value key{};
  bool keyed = false;
};

// Nothing the step shows rests on the saturated model.
inline saturated_plan skip_saturated() { return {ZOQCORE_SATURATED_SKIP, {}, false}; }

// A step that shows it, on the table of digest `key`: GIVEN, with what was kept put in
// cat_loglik, cat_g2 and cat_df, when an earlier step of the run fitted it; else FIT.
saturated_plan plan_saturated(const digest_value& key, double& cat_loglik, double& cat_g2,
                              int32_t& cat_df);

// After a call that succeeded: keeps what the library returned for a keyed table, unless the
// statistics failed or a count overflowed (then the next step asks again).
void keep_saturated(const saturated_plan& plan, bool fit_stats_valid, bool overflow,
                    double cat_loglik, double cat_g2, int32_t cat_df);

}  // namespace zoq::proc
