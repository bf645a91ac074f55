// Threads for a parallel region as the system can give them. The OpenMP runtime ends the process
// when it cannot create a team's threads (memory that ran short, a limit on threads or on the
// address space their stacks take), so a region asks here first: threads the runtime must add
// to those it keeps are made once beforehand, the same way, and a region runs on as many as
// could be made. Results do not depend on the team, so a smaller one only takes longer.
#pragma once

namespace zoq {

// The team a region of `team` threads can have: `team` when the runtime keeps that many threads
// or more could be made now, else as many as could (at least 1, the calling thread). Costs
// nothing but a lock when the runtime already keeps the threads.
int affordable_team(int team);

// Test hook: at most this many threads may be made beyond the calling thread from now on
// (below 0: no limit), standing in for a system that can make no more.
void limit_new_threads(int count);

}  // namespace zoq
