// Storage that runs out on chosen threads: the global operator new of the host tests fails there,
// so that a test can see what a commit does when a request fails at any point of it.
#pragma once

namespace zoq::host::testing {

// False where the sanitizers keep operator new to themselves; tests that need it are skipped.
bool new_can_fail();
// From now on every operator new fails on the calling thread, or (`others`) on every thread but
// the calling one, until stop_failing_new.
void fail_new(bool others);
void stop_failing_new();
// The `n`th request of the calling thread from now on fails, once (n >= 1); whether it came.
void fail_new_once_at(int n);
bool new_failed_once();

}  // namespace zoq::host::testing
