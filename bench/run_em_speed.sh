#!/bin/sh
# Speed and memory of latent class fits: J = 10 items of 3 categories, 4 classes, 5 % of the
# answers missing, with and without one covariate.
#  1. ms per EM iteration inside one fit (em_fit_main: the fastest of the repeats) at one thread
#     and at all threads, for every size;
#  2. whole zhost runs on CSV files of the same data: wall time and peak resident memory
#     (/usr/bin/time -v) at CORES 1 and CORES <all>;
#  3. seconds of each phase of one ZAB step (read, EM, fit statistics, standard errors,
#     covariate tests, outputs) at one thread, with and without the covariate (zab_phases_main);
#  4. with ZOQ_SPEED_BUSY=1, the zhost runs again while as many CPU-bound loops as CPUs keep the
#     machine busy (the loops are this script's own and are ended by their process ids).
#   bench/run_em_speed.sh [build dir] [sizes] [repeats] [zhost MAXITER]
# defaults build 10000,100000,1000000 5 50. ZOQ_SPEED_DIR (default /tmp/zoq-em-speed) holds the
# data sets and logs. Build first: cmake --build <build dir> --target em_fit_main lca_data_main
# zab_phases_main zhost zab.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
sizes=${2:-10000,100000,1000000}
reps=${3:-5}
maxiter=${4:-50}
dir=${ZOQ_SPEED_DIR:-/tmp/zoq-em-speed}
all=$(nproc)
mkdir -p "$dir"
. "$repo/bench/busy_loops.sh"
# Waiting threads sleep, as zhost has them, unless the caller chose otherwise.
[ -z "${OMP_WAIT_POLICY:-}${GOMP_SPINCOUNT:-}" ] && export OMP_WAIT_POLICY=PASSIVE
echo "CPUs: $all; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "ms per EM iteration (fastest of $reps)"
printf '%-9s %-5s %-8s %-6s %s\n' N cov threads team ms/iteration
for n in $(echo "$sizes" | tr ',' ' '); do
  for cov in 0 1; do
    for t in 1 "$all"; do
      "$build/bench/em_fit_main" "$n" 10 3 4 0.05 "$t" "$reps" "$cov" |
        sed 's/.*covariates=\([0-9]*\) threads=\([0-9]*\) team=\([0-9]*\):.*fastest [0-9.]* and \([0-9.]*\);.*/\1 \2 \3 \4/' |
        while read -r c th tm s; do
          printf '%-9s %-5s %-8s %-6s %.3f\n' "$n" "$c" "$th" "$tm" "$(echo "$s * 1000" | bc -l)"
        done
    done
  done
done

# One program per run: the fit of the data set with MAXITER iterations at most.
program() {  # data set, covariates, cores
  covline=""
  [ "$2" -gt 0 ] && covline="  covariates X1;"
  cat <<EOF
proc zab data=$1;
  items Y1-Y10;
  categories 3 3 3 3 3 3 3 3 3 3;
  nclass 4;
$covline
  seed 12345;
  maxiter $maxiter;
  cores $3;
run;
EOF
}

zhost_runs() {  # label
  printf '%-9s %-5s %-6s %-8s %-10s %s\n' N cov cores wall_s peak_MB "exit ($1)"
  for n in $(echo "$sizes" | tr ',' ' '); do
    for cov in 0 1; do
      data=lca_${n}_$cov
      [ -f "$dir/$data.csv" ] || "$build/bench/lca_data_main" "$n" "$dir/$data.csv" 10 3 4 0.05 "$cov"
      for cores in 1 "$all"; do
        program "$data" "$cov" "$cores" >"$dir/$data.zab"
        /usr/bin/time -v "$build/bin/zhost" "$dir/$data.zab" --data "$dir" --log "$dir/$data.log" \
          --listing "$dir/$data.lst" 2>"$dir/time.txt" || true
        wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt" |
          awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; print s }')
        peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
        status=$(sed -n 's/.*Exit status: //p' "$dir/time.txt")
        printf '%-9s %-5s %-6s %-8s %-10s %s\n' "$n" "$cov" "$cores" "$wall" "$((peak / 1024))" "$status"
      done
    done
  done
}

echo
echo "seconds per phase at one thread (MAXITER $maxiter; medians of 3 rounds)"
for cov in 0 1; do
  "$build/bench/zab_phases_main" "$sizes" "$maxiter" 1 "$cov" 3
done

echo
echo "whole zhost runs"
zhost_runs idle
if [ "${ZOQ_SPEED_BUSY:-0}" = 1 ]; then
  start_busy_loops "$all"
  echo
  echo "whole zhost runs beside $all CPU-bound loops"
  zhost_runs busy
  stop_busy_loops
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
