#!/bin/sh
# Whole zhost runs of PROC ZAB on large simulated files: J = 10 items of 3 categories, 4 classes,
# 5 % of the answers missing, by default 10^7 and 10^8 rows (about 195 MB and 1.95 GB of CSV).
# Each run is the default fit with MAXITER and CORES given; it reports the wall time, the peak
# resident memory (/usr/bin/time -v) and that memory as a multiple of the CSV file's size.
#   bench/run_large_zab.sh [build dir] [sizes] [MAXITER] [CORES] [repeats]
# defaults build 10000000,100000000 50 8 1. ZOQ_LARGE_DIR (default /tmp/zoq-large) holds the
# files, which are made once by lca_rows_main and kept. Build first: cmake --build <build dir>
# --target lca_rows_main zhost zab.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
sizes=${2:-10000000,100000000}
maxiter=${3:-50}
cores=${4:-8}
reps=${5:-1}
dir=${ZOQ_LARGE_DIR:-/tmp/zoq-large}
mkdir -p "$dir"
[ -z "${OMP_WAIT_POLICY:-}${GOMP_SPINCOUNT:-}" ] && export OMP_WAIT_POLICY=PASSIVE
echo "CPUs: $(nproc); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %-9s %-8s %-8s %-9s %-10s %s\n' N CSV_MB wall_s user_s peak_MB peak/CSV exit
for n in $(echo "$sizes" | tr ',' ' '); do
  data=rows_$n
  [ -f "$dir/$data.csv" ] || "$build/bench/lca_rows_main" "$n" "$dir/$data.csv"
  cat >"$dir/$data.zab" <<PROGRAM
proc zab data=$data;
  items Y1-Y10;
  categories 3 3 3 3 3 3 3 3 3 3;
  nclass 4;
  seed 12345;
  maxiter $maxiter;
  cores $cores;
run;
PROGRAM
  csv=$(wc -c <"$dir/$data.csv")
  r=0
  while [ "$r" -lt "$reps" ]; do
    /usr/bin/time -v "$build/bin/zhost" "$dir/$data.zab" --data "$dir" --log "$dir/$data.log" \
      --listing "$dir/$data.lst" 2>"$dir/time.txt" || true
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt" |
      awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; print s }')
    user=$(sed -n 's/.*User time (seconds): //p' "$dir/time.txt")
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
    status=$(sed -n 's/.*Exit status: //p' "$dir/time.txt")
    printf '%-10s %-9s %-8s %-8s %-9s %-10s %s\n' "$n" "$((csv / 1000000))" "$wall" "$user" \
      "$((peak / 1024))" "$(echo "scale=2; $peak * 1024 / $csv" | bc -l)" "$status"
    r=$((r + 1))
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
