// Storage that runs out on one thread: the global operator new of this test binary fails on a
// thread that asked for it, so that a test can see what a report made there would do.
#pragma once

namespace zoq::apitest {

// False where the sanitizers keep operator new to themselves; tests that need it are skipped.
bool new_can_fail();
// Every operator new on the calling thread fails from now on, until stop_failing_new.
void fail_new_on_this_thread();
// Every thread allocates again.
void stop_failing_new();

}  // namespace zoq::apitest
