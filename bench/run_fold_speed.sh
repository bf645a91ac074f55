#!/bin/sh
# Rows against the same rows folded beforehand with FREQ: ms per EM iteration of whole zhost runs
# at one thread, as the difference of the CPU times of two runs at MAXITER lo and hi over hi - lo
# (reading, standard errors and outputs cancel):
#  1. PROC ZAB, J = 10 items of 3 categories, 4 classes, 5 % of the answers missing, one 0/1
#     covariate (the sign of lca_data_main's normal X1), 10^6 rows;
#  2. PROC ZOQ, 3 statuses, 3 times, 3 binary items (lta_data_main), 20,000 rows.
# Each repeat runs the four steps of a model (rows and folded, at each MAXITER) one after the
# other, so a drift of the machine's speed touches both alike; it prints each repeat's ms per
# iteration and their ratio, then the medians. A step that converged before its MAXITER is
# flagged: its difference is not a count of iterations.
#   bench/run_fold_speed.sh [build dir] [repeats] [ZAB rows] [ZOQ rows]
# defaults build 5 1000000 20000. ZOQ_FOLD_DIR (default /tmp/zoq-fold-speed) holds the files,
# made once and kept. Build first: cmake --build <build dir> --target lca_data_main
# lta_data_main zhost zab zoq.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
reps=${2:-5}
zab_rows=${3:-1000000}
zoq_rows=${4:-20000}
dir=${ZOQ_FOLD_DIR:-/tmp/zoq-fold-speed}
mkdir -p "$dir"
[ -z "${OMP_WAIT_POLICY:-}${GOMP_SPINCOUNT:-}" ] && export OMP_WAIT_POLICY=PASSIVE
echo "CPUs: $(nproc); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# The distinct rows of a CSV file in the order they first come, each with its count as N.
fold() {  # in, out
  awk 'NR == 1 { print $0 ",N"; next }
       { if (!($0 in n)) order[++k] = $0; ++n[$0] }
       END { for (i = 1; i <= k; ++i) print order[i] "," n[order[i]] }' "$1" >"$2"
}

zab=zab_$zab_rows
if [ ! -f "$dir/${zab}_folded.csv" ]; then
  "$build/bench/lca_data_main" "$zab_rows" "$dir/normal.csv" 10 3 4 0.05 1
  awk -F, 'BEGIN { OFS = "," } NR == 1 { $11 = "X"; print; next } { $11 = $11 > 0 ? 1 : 0; print }' \
    "$dir/normal.csv" >"$dir/$zab.csv"
  rm "$dir/normal.csv"
  fold "$dir/$zab.csv" "$dir/${zab}_folded.csv"
fi
zoq=zoq_$zoq_rows
if [ ! -f "$dir/${zoq}_folded.csv" ]; then
  "$build/bench/lta_data_main" "$zoq_rows" "$dir/$zoq.csv" 3 3 3
  fold "$dir/$zoq.csv" "$dir/${zoq}_folded.csv"
fi

zab_program() {  # data set, freq statement, MAXITER
  cat <<EOF
proc zab data=$1 nobetatest;
  items Y1-Y10; categories 3 3 3 3 3 3 3 3 3 3; nclass 4; covariates X;
  $2 seed 12345; maxiter $3; criterion 1e-300; cores 1;
run;
EOF
}
zoq_program() {  # data set, freq statement, MAXITER
  cat <<EOF
proc zoq data=$1;
  items U1T1--U3T3; ntimes 3; nstatus 3; categories 2 2 2;
  $2 seed 12345; maxiter $3; criterion 1e-300; cores 1;
run;
EOF
}

# CPU seconds (user and system) of one zhost step at one thread, which a busy machine disturbs
# far less than its wall time; flags a step that stopped before its MAXITER.
step_seconds() {  # program file, MAXITER
  /usr/bin/time -f "%U %S" -o "$dir/time.txt" \
    "$build/bin/zhost" "$1" --data "$dir" --log "$1.log" --listing "$1.lst"
  grep -q "converged in" "$1.lst" && echo "$1: converged before MAXITER $2" >&2
  awk '{ printf "%.6f", $1 + $2 }' "$dir/time.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ms per iteration of the rows and of the folded rows, repeat by repeat, then the medians.
compare() {  # label, program function, data set, lo, hi
  "$2" "$3" "" "$4" >"$dir/rows_lo.prog"
  "$2" "$3" "" "$5" >"$dir/rows_hi.prog"
  "$2" "${3}_folded" "freq N;" "$4" >"$dir/folded_lo.prog"
  "$2" "${3}_folded" "freq N;" "$5" >"$dir/folded_hi.prog"
  patterns=$(($(wc -l <"$dir/${3}_folded.csv") - 1))
  echo
  echo "$1: $(($(wc -l <"$dir/$3.csv") - 1)) rows, $patterns patterns; MAXITER $4 and $5"
  printf '%-7s %-14s %-14s %s\n' repeat rows_ms/it folded_ms/it rows/folded
  : >"$dir/ratios.txt"
  : >"$dir/rows.txt"
  : >"$dir/folded.txt"
  r=1
  while [ "$r" -le "$reps" ]; do
    a=$(step_seconds "$dir/rows_lo.prog" "$4")
    b=$(step_seconds "$dir/rows_hi.prog" "$5")
    c=$(step_seconds "$dir/folded_lo.prog" "$4")
    d=$(step_seconds "$dir/folded_hi.prog" "$5")
    line=$(echo "$a $b $c $d $4 $5" |
      awk '{ rows = ($2 - $1) * 1000 / ($6 - $5); folded = ($4 - $3) * 1000 / ($6 - $5);
             printf "%.4f %.4f %.3f", rows, folded, rows / folded }')
    echo "$line" | awk '{ print $1 }' >>"$dir/rows.txt"
    echo "$line" | awk '{ print $2 }' >>"$dir/folded.txt"
    echo "$line" | awk '{ print $3 }' >>"$dir/ratios.txt"
    echo "$line" | awk -v r="$r" '{ printf "%-7s %-14s %-14s %s\n", r, $1, $2, $3 }'
    r=$((r + 1))
  done
  printf '%-7s %-14s %-14s %s\n' median "$(median <"$dir/rows.txt")" "$(median <"$dir/folded.txt")" \
    "$(median <"$dir/ratios.txt")"
}

compare "PROC ZAB, one 0/1 covariate" zab_program "$zab" 5 125
compare "PROC ZOQ, 3 statuses, 3 times, 3 binary items" zoq_program "$zoq" 10 4010
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
