#!/bin/sh
# Whole zhost runs of this build against a base build, in pairs taken in turn (A B A B ...), each
# pair's ratio and the median of the ratios, on 10^6 simulated rows (10 items of 3 categories,
# 4 classes, 5 % of the answers missing: about 233,000 patterns):
#  starts     NOPRINT, NSTARTS 100, MAXITER 2, CORES 1: CPU seconds (user + system), new / base;
#  saturated  the default fit with OUTEST= (the saturated model of the missing answers), CORES 8
#             against CORES 1 of the same build: wall seconds, for the new build and the base;
#  large      10^7 rows of the same design (about 195 MB of CSV), MAXITER 1, CORES 8 and CORES 1:
#             wall seconds, new / base (the read, one iteration, the standard errors and the
#             saturated model of a large file).
# Each pair also checks that both write the same log lines, listing and data sets.
#   bench/run_against_base.sh BASE_ZHOST [build dir] [rounds] [cases]
# defaults build 5 "starts saturated". BASE_ZHOST is a zhost with its modules beside it.
# ZOQ_AGAINST_DIR (default /tmp/zoq-against-base) holds the data, made once by lca_rows_main.
# Build first: cmake --build <build dir> --target zhost zab zoq lca_rows_main.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
base=${1:?usage: bench/run_against_base.sh BASE_ZHOST [build dir] [rounds] [cases]}
build=${2:-$repo/build}
rounds=${3:-5}
cases=${4:-starts saturated}
dir=${ZOQ_AGAINST_DIR:-/tmp/zoq-against-base}
mkdir -p "$dir/new" "$dir/base"
[ -z "${OMP_WAIT_POLICY:-}${GOMP_SPINCOUNT:-}" ] && export OMP_WAIT_POLICY=PASSIVE
echo "CPUs: $(nproc); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
data=rows_1000000
[ -f "$dir/$data.csv" ] || "$build/bench/lca_rows_main" 1000000 "$dir/$data.csv"
for side in new base; do [ -f "$dir/$side/$data.csv" ] || ln "$dir/$data.csv" "$dir/$side/$data.csv"; done

program() {  # options statements [data set]
  cat <<EOF
proc zab data=${3:-$data} $1;
  items Y1-Y10;
  categories 3 3 3 3 3 3 3 3 3 3;
  nclass 4;
  seed 12345;
  $2
run;
EOF
}

run() {  # zhost side name field: runs side/name.zab, prints wall or cpu seconds
  /usr/bin/time -f "%e %U %S" -o "$dir/$2/time.txt" "$1" "$dir/$3.zab" --data "$dir/$2" \
    --log "$dir/$2/$3.log" --listing "$dir/$2/$3.lst" >/dev/null
  case $4 in
    wall) cut -d' ' -f1 "$dir/$2/time.txt" ;;
    cpu) awk '{ print $2 + $3 }' "$dir/$2/time.txt" ;;
  esac
}

same() {  # side1 name1 side2 name2 [outputs]: the listings, and the data sets, are the same
  cmp -s "$dir/$1/$2.lst" "$dir/$3/$4.lst" || { echo "    listings differ: $1/$2 $3/$4"; return; }
  for d in ${5:-}; do
    cmp -s "$dir/$1/$d.csv" "$dir/$3/$d.csv" || echo "    data set $d differs: $1 $3"
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

pairs() {  # label zhostA sideA nameA zhostB sideB nameB field
  : >"$dir/ratios.txt"
  r=0
  line=""
  while [ "$r" -lt "$rounds" ]; do
    a=$(run "$2" "$3" "$4" "$8")
    b=$(run "$5" "$6" "$7" "$8")
    ratio=$(echo "$a / $b" | bc -l | cut -c1-5)
    echo "$ratio" >>"$dir/ratios.txt"
    line="$line $a/$b"
    r=$((r + 1))
  done
  echo "$1 ($8 s, pairs A/B):$line; median ratio $(median <"$dir/ratios.txt")"
}

for c in $cases; do
  case $c in
    starts)
      program noprint "nstarts 100; maxiter 2; cores 1;" >"$dir/starts.zab"
      pairs "starts: new / base" "$build/bin/zhost" new starts "$base" base starts cpu
      cmp -s "$dir/new/starts.log" "$dir/base/starts.log" || echo "    logs differ"
      ;;
    saturated)
      program "outest=est1" "cores 1;" >"$dir/sat1.zab"
      program "outest=est8" "cores 8;" >"$dir/sat8.zab"
      pairs "saturated, new: CORES 8 / CORES 1" "$build/bin/zhost" new sat8 "$build/bin/zhost" new sat1 wall
      pairs "saturated, base: CORES 8 / CORES 1" "$base" base sat8 "$base" base sat1 wall
      same new sat1 new sat8
      same new sat8 base sat8
      cmp -s "$dir/new/est8.csv" "$dir/base/est8.csv" || echo "    OUTEST= differs from the base's"
      cmp -s "$dir/new/est1.csv" "$dir/new/est8.csv" || echo "    OUTEST= differs between CORES 1 and 8"
      ;;
    large)
      large=rows_10000000
      [ -f "$dir/$large.csv" ] || "$build/bench/lca_rows_main" 10000000 "$dir/$large.csv"
      for side in new base; do [ -f "$dir/$side/$large.csv" ] || ln "$dir/$large.csv" "$dir/$side/$large.csv"; done
      for cores in 8 1; do
        program "" "maxiter 1; cores $cores;" "$large" >"$dir/large$cores.zab"
        pairs "large, CORES $cores: new / base" "$build/bin/zhost" new "large$cores" "$base" base "large$cores" wall
        same new "large$cores" base "large$cores"
      done
      same new large1 new large8
      ;;
  esac
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
