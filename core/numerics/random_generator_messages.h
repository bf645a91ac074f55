// Locations and shared message lines of module random_generator (private to its sources).
#pragma once

#include <string_view>

namespace zoq::random_generator::msg {

// Location strings name the routine that reports an error and are passed as the second argument of
// report_error. As inline constexpr string_views over literals, each has one definition shared by
// every source that includes this header.
inline constexpr std::string_view kAtGenint = "ran_genint in MOD random_generator";
inline constexpr std::string_view kAtSetall = "ran_setall in MOD random_generator";
inline constexpr std::string_view kAtTimeseed = "ran_timeseed in MOD random_generator";
inline constexpr std::string_view kAtPhrasd = "ran_phrasd in MOD random_generator";
inline constexpr std::string_view kAtInitgn = "initgn in MOD random_generator";
inline constexpr std::string_view kAtMltmod = "mltmod in MOD random_generator";
inline constexpr std::string_view kAtGenunf = "ran_genunf in MOD random_generator";
inline constexpr std::string_view kAtSnorm = "ran_snorm in MOD random_generator";
inline constexpr std::string_view kAtSexp = "ran_sexp in MOD random_generator";
inline constexpr std::string_view kAtSgamma = "ran_sgamma in MOD random_generator";
inline constexpr std::string_view kAtGengam = "ran_gengam in MOD random_generator";
inline constexpr std::string_view kAtGenchi = "ran_genchi in MOD random_generator";
inline constexpr std::string_view kAtGent = "ran_gent in MOD random_generator";
inline constexpr std::string_view kAtGenmn = "ran_genmn in MOD random_generator";
// When cholesky_lower fails, ran_genmn reports a second time under its own location, so the error
// holds both lines.
inline constexpr std::string_view kAtCholesky = "cholesky_lower in MOD random_generator";
inline constexpr std::string_view kAtGenmuln = "ran_genmuln in MOD random_generator";

// Message lines go in the list given to report_error. kOperationFailed is the line a routine adds
// after a call it made has already reported its own failure.
inline constexpr std::string_view kOperationFailed = "Operation failed.";
inline constexpr std::string_view kSeedTooSmall = "Seed must be 1 or greater.";
inline constexpr std::string_view kOutOfOrder = "Parameters out of order.";

}  // namespace zoq::random_generator::msg
