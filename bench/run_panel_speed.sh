#!/bin/sh
# PROC ZOQ on a panel, a build against a base build, as farm-bench pairs A B A B (CPU time,
# pinned): 7,074 subjects answering one item of five categories at eight times, two statuses,
# MAXITER 300 that no fit meets first (CRITERION 1e-300), where the forward-backward pass is most
# of an iteration:
#   plain   no covariates (the subjects fold into their distinct answer rows)
#   cov     COVARIATES1 FEMALE AGE50 and AGE50 on every transition (each subject its own row)
# Each program runs at MAXITER 300 and at MAXITER 1; the CPU of an iteration is the difference of
# their medians over 299, for either build, and the last line of each program is the ratio of
# those, new / base. Each pair also checks that both builds write the same listing.
#   bench/run_panel_speed.sh ZHOST BASE_ZHOST DATA [pairs]
# DATA holds srhs.csv (id, srhs_T1-srhs_T8, female, age50, ...). Defaults: 7 pairs, CPU 3
# (ZOQ_BENCH_CPU). A ratio above 1 is the build slower.
set -eu
zhost=$1
base=$2
data=$(cd "$3" && pwd)
pairs=${4:-7}
cpu=${ZOQ_BENCH_CPU:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$data"/srhs.csv "$work"/

program() {  # name maxiter statements
  cat >"$work/$1_$2.zoq" <<EOF
proc zoq data=srhs;
  items srhs_T1-srhs_T8; categories 5; ntimes 8; nstatus 2;
  $3
  seed 3; maxiter $2; criterion 1e-300;
run;
EOF
}

median_of() {  # farm-bench report, label: the median of that line
  grep "^$2 " "$1" | awk '{ print $(NF - 1) }'
}

for p in plain cov; do
  case $p in
    plain) s="" ;;
    cov) s="covariates1 female age50; covariates2 age50 age50 age50 age50 age50 age50 age50;" ;;
  esac
  for m in 300 1; do
    program "$p" "$m" "$s"
    farm-bench -n "$pairs" --warmup 1 --pin "$cpu" --timeout 3000 \
      --vs "sh -c 'exec $base $work/${p}_$m.zoq --data $work --log $work/b.log --listing $work/b.lst >/dev/null 2>&1'" \
      -- sh -c "exec $zhost $work/${p}_$m.zoq --data $work --log $work/a.log --listing $work/a.lst >/dev/null 2>&1" \
      >"$work/report_$m.txt"
    cmp -s "$work/a.lst" "$work/b.lst" || echo "$p, MAXITER $m: the listings differ"
    echo "== $p, MAXITER $m"
    grep -Ei '^(A|B) cpu|A/B cpu' "$work/report_$m.txt"
  done
  a300=$(median_of "$work/report_300.txt" "A cpu")
  b300=$(median_of "$work/report_300.txt" "B cpu")
  a1=$(median_of "$work/report_1.txt" "A cpu")
  b1=$(median_of "$work/report_1.txt" "B cpu")
  echo "$p: CPU ms an iteration, new $(echo "($a300 - $a1) * 1000 / 299" | bc -l | cut -c1-6)," \
    "base $(echo "($b300 - $b1) * 1000 / 299" | bc -l | cut -c1-6);" \
    "new / base $(echo "($a300 - $a1) / ($b300 - $b1)" | bc -l | cut -c1-5)"
done
