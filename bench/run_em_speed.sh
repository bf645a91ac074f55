#!/bin/sh
# EM iteration speed before and after a change, measured in one session: builds em_fit_main of
# this tree and of an earlier commit (from git archive, the same bench source, no worktree),
# then runs them alternately and prints one table of the fastest runs.
#   bench/run_em_speed.sh [before commit] [sizes] [thread counts] [repeats] [rounds]
# defaults 94a1ab1 100000,1000000 1,<all cores> 9 3. ZOQ_SPEED_DIR (default /tmp/zoq-em-speed)
# holds the builds and the raw log; ZOQ_SPEED_CPUS (e.g. 0-7) pins the runs with taskset.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
before=${1:-94a1ab1}
sizes=${2:-100000,1000000}
threads=${3:-1,$(nproc)}
reps=${4:-9}
rounds=${5:-3}
dir=${ZOQ_SPEED_DIR:-/tmp/zoq-em-speed}
pin=""
[ -n "${ZOQ_SPEED_CPUS:-}" ] && pin="taskset -c $ZOQ_SPEED_CPUS"

mkdir -p "$dir"
commit=$(git -C "$repo" rev-parse "$before")
if [ "$(cat "$dir/before-src/.commit" 2>/dev/null)" != "$commit" ]; then
  rm -rf "$dir/before-src" "$dir/before-build"
  mkdir -p "$dir/before-src"
  git -C "$repo" archive "$commit" | tar -x -C "$dir/before-src"
  echo "$commit" >"$dir/before-src/.commit"
fi
cmp -s "$repo/bench/em_fit_main.cpp" "$dir/before-src/bench/em_fit_main.cpp" ||
  cp "$repo/bench/em_fit_main.cpp" "$dir/before-src/bench/em_fit_main.cpp"
for side in before after; do
  src=$repo
  [ "$side" = before ] && src=$dir/before-src
  cmake -S "$src" -B "$dir/$side-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZOQ_TESTS=OFF >/dev/null
  cmake --build "$dir/$side-build" --target em_fit_main -j3 >/dev/null
done

log=$dir/runs.log
: >"$log"
echo "cores: $(nproc); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
r=1
while [ "$r" -le "$rounds" ]; do
  for t in $(echo "$threads" | tr ',' ' '); do
    for side in before after; do
      $pin "$dir/$side-build/bench/em_fit_main" "$sizes" 10 3 4 0.05 "$t" "$reps" |
        sed "s/^/$side /" | tee -a "$log"
    done
  done
  r=$((r + 1))
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# Lines: "<side> N=<n> ... threads=<t>: <median E-step> s per E-step, <median iteration> s per
# iteration, iteration/E-step <r> (fastest <E-step> and <iteration>; ...)". The table takes the
# fastest of all repeats and rounds: on a shared machine the least disturbed run is the
# closest to the cost of the code.
awk '
{
  side = $1; n = substr($2, 3); t = $7; sub(/threads=/, "", t); sub(/:/, "", t)
  e = $19 + 0; it = $21; sub(/;/, "", it); it += 0; k = side SUBSEP n SUBSEP t
  if (!(k in bi) || it < bi[k]) bi[k] = it
  if (!(k in be) || e < be[k]) be[k] = e
  if (!((n, t) in seen)) { seen[n, t] = 1; order[++cnt] = n SUBSEP t }
}
END {
  printf "%-9s %-7s %-12s %-14s %-10s %-19s %s\n", "N", "threads", "s/E-step", "s/iteration",
         "ratio", "before s/iteration", "speed-up"
  for (i = 1; i <= cnt; ++i) {
    split(order[i], nt, SUBSEP); a = "after" SUBSEP order[i]; b = "before" SUBSEP order[i]
    printf "%-9s %-7s %-12.6f %-14.6f %-10.3f %-19.6f %.2f\n", nt[1], nt[2], be[a], bi[a],
           bi[a] / be[a], bi[b], bi[b] / bi[a]
  }
}' "$log"
