#!/bin/sh
# Whole zhost runs of covariate fits, a build against a base build, as farm-bench pairs A B A B
# (CPU time, median of the pairs' ratios): the M-steps' regressions, their halvings and lifts,
# the refits of the covariate tests and a refusal of a model without a finite maximum, each as a
# user runs it. The programs:
#   psid_groups    PROC ZOQ, groups, COVARIATES1 and COVARIATES2, SEED 2 (its covariate test's
#                  refit is where a step lost in rounding once ran to MAXITER)
#   sim9far        PROC ZOQ, 3 statuses, 4 times, continuous covariates
#   srhs_reference PROC ZOQ, REFERENCE2 0 1 2 0
#   psid_ridge     PROC ZOQ, BINARY2 2, a model with no finite maximum: the time to its refusal
#   birthwt        PROC ZAB, COVARIATES LWT AGE, 40 seeds, CRITERION 1e-10
# Their data sets (psidmg.csv, sim9far.csv, srhs.csv, psid.csv, birthwt.csv) are read from DATA.
#   bench/run_covariate_speed.sh ZHOST BASE_ZHOST DATA [pairs]
# defaults: 3 pairs, pinned to CPU 3 (ZOQ_BENCH_CPU). A ratio above 1 is the build slower.
set -eu
# The runs start in the work directory, so both builds are named by absolute paths.
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
zhost=$(absolute "$1")
base=$(absolute "$2")
data=$(cd "$3" && pwd)
pairs=${4:-3}
cpu=${ZOQ_BENCH_CPU:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$data"/psidmg.csv "$data"/sim9far.csv "$data"/srhs.csv "$data"/psid.csv "$data"/birthwt.csv "$work"/

cat >"$work/psid_groups.zoq" <<'EOF'
proc zoq data=psidmg;
  items BIRTH_T1 EMP_T1 BIRTH_T2 EMP_T2 BIRTH_T3 EMP_T3 BIRTH_T4 EMP_T4; categories 2 2; ntimes 4; nstatus 2;
  measurement time; groups GRP; covariates1 EDUC; covariates2 KIDS12_T2 KIDS12_T3 KIDS12_T4;
  seed 2; maxiter 20000;
run;
EOF
cat >"$work/sim9far.zoq" <<'EOF'
proc zoq data=sim9far;
  items Y1_T1 Y2_T1 Y3_T1 Y1_T2 Y2_T2 Y3_T2 Y1_T3 Y2_T3 Y3_T3 Y1_T4 Y2_T4 Y3_T4; categories 2 3 2; ntimes 4; nstatus 3;
  measurement time; covariates1 Z; covariates2 X_T2 X_T3 X_T4;
  seed 2; maxiter 20000;
run;
EOF
cat >"$work/psid_ridge.zoq" <<'EOF'
proc zoq data=psid;
  items birth_T1--emp_T7; categories 2 2; ntimes 7; nstatus 3; measurement time;
  covariates2 kids12_T2 kids12_T3 kids12_T4 kids12_T5 kids12_T6 kids12_T7; binary2 2;
  seed 1; maxiter 20000;
run;
EOF
cat >"$work/srhs_reference.zoq" <<'EOF'
proc zoq data=srhs;
  items SRHS_T1 SRHS_T2 SRHS_T3; categories 5; ntimes 3; nstatus 2;
  covariates1 FEMALE AGE50; covariates2 AGE50 AGE50; reference2 0 1 2 0;
  seed 3; maxiter 20000;
run;
EOF
: >"$work/birthwt.zab"
seed=1
while [ "$seed" -le 40 ]; do
  cat >>"$work/birthwt.zab" <<EOF
proc zab data=birthwt nobetatest noprint;
  items LOW SMOKE HT UI PTL FTV; categories 2 2 2 2 2 3; nclass 2;
  covariates LWT AGE; seed $seed; criterion 1e-10; maxiter 100000;
run;
EOF
  seed=$((seed + 1))
done

cd "$work"
for p in psid_groups.zoq sim9far.zoq srhs_reference.zoq psid_ridge.zoq birthwt.zab; do
  echo "== $p"
  farm-bench -n "$pairs" --warmup 0 --pin "$cpu" --timeout 3000 \
    --vs "sh -c 'exec $base $work/$p --data $work --log $work/b.log --listing $work/b.lst >/dev/null 2>&1'" \
    -- sh -c "exec $zhost $work/$p --data $work --log $work/a.log --listing $work/a.lst >/dev/null 2>&1" |
    grep -Ei 'cpu|ratio'
done
