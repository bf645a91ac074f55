// The requests of the global operator new in the estimation tests, counted where the build lets
// a test replace it (not under the sanitizers, which keep their own).
#pragma once

namespace zoq::emtest {

bool counting_news();
long counted_news();
// The n-th request from now (1: the next) finds no storage; 0 disables.
void fail_new_after(long n);

}  // namespace zoq::emtest
