/*
 * Copies a fitted workspace back into a param record, every estimate first and then the
 * restriction codes and the equal-across settings. The gamma, beta and rho arrays and their
 * settings go only when nci ≥ 1; the delta, tau, delta-beta, tau-beta and big rho arrays and their
 * settings go only when ni ≥ 1. The first setter that fails stops the transfer and adds a report
 * located at this routine. Transfers made before that failure stay in param.
 */
#include <string_view>

#include "core/storage/typed_allocation.h"
#include "core/estimation/workspace/params.h"
#include "core/model/param_restrict.h"

namespace zoq::estimation {

namespace pm = zoq::param;

namespace {

constexpr std::string_view kRetrieve = "retrieve_parameters_from_workspace";
// Built once at static initialisation and reused as the location of every report below.
const message_line kWhere = location(kRetrieve, kModule);
constexpr std::string_view kToParam = "from the workspace to the param type.";

}  // namespace

int32_t retrieve_parameters_from_workspace(pm::param_type& param, const mlworkspace& work,
                                           error_type& err) {
  constexpr std::string_view kEstimates = "Unable to transfer new parameter estimates";
  constexpr std::string_view kCodes = "Unable to transfer parameter restrictions";
  // Each side is transferred on its own test, so both, either or neither may run.
  const bool cls = work.nci >= 1, sta = work.ni >= 1;
  // Every estimate goes back before any code or setting: those setters need the array.
  if (cls) {
    if (pm::put_gamma(work.new_gamma, param, err) != 0 ||
        pm::put_beta(work.new_beta, param, err) != 0 || pm::put_rho(work.new_rho, param, err) != 0)
      return report_error(err, kWhere, {kEstimates, kToParam});
  }
  if (sta) {
    if (pm::put_delta(work.new_delta, param, err) != 0 ||
        pm::put_tau(work.new_tau, param, err) != 0 ||
        pm::put_delta_beta(work.new_delta_beta, param, err) != 0 ||
        pm::put_tau_beta(work.new_tau_beta, param, err) != 0 ||
        pm::put_big_rho(work.new_big_rho, param, err) != 0)
      return report_error(err, kWhere, {kEstimates, kToParam});
  }
  // Within each side the first failing setter returns, so the transfers made before it stay in
  // param.
  if (cls) {
    if (pm::put_gamma_restrictions(work.gamma_restrictions, param, err) != 0)
      return report_error(err, kWhere, {"Unable to transfer gamma restrictions", kToParam});
    if (pm::put_rho_restrictions(work.rho_restrictions, param, err) != 0)
      return report_error(err, kWhere, {kCodes, kToParam});
    if (pm::put_rho_equal_across_strata(work.rho_equal_across_strata, param, err) != 0)
      return report_error(err, kWhere, {"Could not transfer param%rho_equal_across_strata."});
  }
  if (sta) {
    if (pm::put_delta_restrictions(work.delta_restrictions, param, err) != 0 ||
        pm::put_tau_restrictions(work.tau_restrictions, param, err) != 0 ||
        pm::put_big_rho_restrictions(work.big_rho_restrictions, param, err) != 0)
      return report_error(err, kWhere, {kCodes, kToParam});
    if (pm::put_big_rho_equal_across_strata(work.big_rho_equal_across_strata, param, err) != 0)
      return report_error(err, kWhere, {"Could not transfer param%big_rho_equal_across_strata."});
    if (pm::put_big_rho_equal_across_class(work.big_rho_equal_across_class, param, err) != 0)
      return report_error(err, kWhere, {"Could not transfer param%big_rho_equal_across_class."});
    if (pm::put_big_rho_equal_across_time(work.big_rho_equal_across_time, param, err) != 0)
      return report_error(err, kWhere, {"Could not transfer param%big_rho_equal_across_time."});
  }
  return 0;
}

}  // namespace zoq::estimation
