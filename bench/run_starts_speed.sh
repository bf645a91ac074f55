#!/bin/sh
# Speed of many starts and of the covariate tests, which run several fits side by side:
#  1. many starts: the cheating data (319 students, 4 items), 3 classes, NSTARTS 1000, whole zhost
#     runs at CORES 1 and CORES <all> in turns (A B A B ...), wall seconds of each and their
#     medians, and whether the two give the same listing and data sets byte for byte;
#  2. covariate tests: seconds of the main fit (EM) and of the covariate tests of a default ZAB
#     step with one covariate (zab_phases_main: 10 items of 3 categories, 4 classes) at CORES
#     <all>, and the tests' share of the fit;
#  3. with ZOQ_SPEED_BUSY=1, step 1 again while as many CPU-bound loops as CPUs keep the machine
#     busy (the loops are this script's own and are ended by their process ids).
#   bench/run_starts_speed.sh [build dir] [rounds] [N of step 2]
# defaults build 3 100000. ZOQ_SPEED_DIR (default /tmp/zoq-starts-speed) holds the runs. Build
# first: cmake --build <build dir> --target zhost zab zab_phases_main.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
rounds=${2:-3}
n=${3:-100000}
dir=${ZOQ_SPEED_DIR:-/tmp/zoq-starts-speed}
all=$(nproc)
mkdir -p "$dir"
. "$repo/bench/busy_loops.sh"
cp "$repo/examples/data/cheating.csv" "$dir/"
# Waiting threads sleep, as zhost has them, unless the caller chose otherwise.
[ -z "${OMP_WAIT_POLICY:-}${GOMP_SPINCOUNT:-}" ] && export OMP_WAIT_POLICY=PASSIVE
echo "CPUs: $all; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

program() {  # cores
  cat <<EOF
proc zab data=cheating outparam=param$1 outest=est$1 outseeds=seeds$1;
  items lieexam liepaper fraud copyexam;
  categories 2 2 2 2;
  nclass 3;
  seed 20141118;
  nstarts 1000;
  cores $1;
run;
EOF
}

wall_of() {  # cores: runs the step, prints its wall seconds
  /usr/bin/time -f %e -o "$dir/time.txt" "$build/bin/zhost" "$dir/many$1.zab" --data "$dir" \
    --log "$dir/many$1.log" --listing "$dir/many$1.lst"
  cat "$dir/time.txt"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

many_starts() {  # label
  program 1 >"$dir/many1.zab"
  program "$all" >"$dir/many$all.zab"
  : >"$dir/one.txt"
  : >"$dir/all.txt"
  r=0
  while [ "$r" -lt "$rounds" ]; do
    wall_of 1 >>"$dir/one.txt"
    wall_of "$all" >>"$dir/all.txt"
    r=$((r + 1))
  done
  one=$(median <"$dir/one.txt")
  many=$(median <"$dir/all.txt")
  echo "many starts ($1): CORES 1 $(tr '\n' ' ' <"$dir/one.txt")s, CORES $all $(tr '\n' ' ' <"$dir/all.txt")s;" \
    "medians $one and $many, ratio $(echo "$many / $one" | bc -l | cut -c1-5)"
  same=yes
  cmp -s "$dir/many1.lst" "$dir/many$all.lst" || same=no
  for d in param est seeds; do cmp -s "$dir/${d}1.csv" "$dir/$d$all.csv" || same=no; done
  echo "  listing and data sets the same at both: $same"
}

echo
many_starts idle

echo
echo "covariate tests of a default step with one covariate, N = $n, CORES $all (medians of $rounds)"
"$build/bench/zab_phases_main" "$n" 5000 "$all" 1 "$rounds" | tail -1 |
  sed 's/.*EM \([0-9.]*\)\/[0-9.]* (\([0-9]*\) it.).*covariate tests \([0-9.]*\)\/.*/\1 \2 \3/' |
  while read -r em it tests; do
    echo "main fit ${em}s ($it iterations), covariate tests ${tests}s:" \
      "$(echo "$tests / $em" | bc -l | cut -c1-5) of the fit"
  done

if [ "${ZOQ_SPEED_BUSY:-0}" = 1 ]; then
  start_busy_loops "$all"
  echo
  many_starts "beside $all CPU-bound loops"
  stop_busy_loops
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
