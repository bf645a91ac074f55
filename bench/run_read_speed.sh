#!/bin/sh
# Reading alone, two builds side by side: read_table_main of each build on the same files, run in
# turn (A B A B ...) so that a drift of the machine's speed touches both alike, printing each
# pair's wall seconds and their ratio, then the median ratio. Two record shapes, 10^7 rows each:
# one-digit records (lca_rows_main: 10 answers of 3 categories, 5 % missing; about 195 MB) and
# wide records (an ID first, the same answers, a covariate with four decimals last; about 351 MB).
#   bench/run_read_speed.sh NEW_BUILD BASE_BUILD [pairs] [rows]
# defaults 7 pairs, 10000000 rows. ZOQ_READ_DIR (default /tmp/zoq-read-speed) holds the files,
# made once and kept. Build read_table_main and lca_rows_main in both builds first (for a base
# without read_table_main, copy bench/read_table_main.cpp and bench/CMakeLists.txt into its tree).
set -eu
new=$1
base=$2
pairs=${3:-7}
rows=${4:-10000000}
dir=${ZOQ_READ_DIR:-/tmp/zoq-read-speed}
mkdir -p "$dir"
echo "CPUs: $(nproc); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -f "$dir/rows.csv" ] || "$new/bench/lca_rows_main" "$rows" "$dir/rows.csv"
[ -f "$dir/wide.csv" ] || awk 'BEGIN { srand(7) } NR == 1 { print "ID," $0 ",X"; next }
  { printf "%d,%s,%.4f\n", NR + 999999, $0, (rand() + rand() + rand() - 1.5) * 2 }' \
  "$dir/rows.csv" >"$dir/wide.csv"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall() {  # build, data set: the wall seconds of one read
  "$1/bench/read_table_main" "$dir" "$2" 1 | awk '$1 == "median" { print $2 }'
}

for data in rows wide; do
  echo
  echo "$data.csv: $(($(wc -c <"$dir/$data.csv") / 1000000)) MB"
  printf '%-6s %-10s %-10s %s\n' pair new_s base_s new/base
  : >"$dir/ratios.txt"
  p=1
  while [ "$p" -le "$pairs" ]; do
    a=$(wall "$new" "$data")
    b=$(wall "$base" "$data")
    r=$(echo "$a $b" | awk '{ printf "%.3f", $1 / $2 }')
    echo "$r" >>"$dir/ratios.txt"
    printf '%-6s %-10s %-10s %s\n' "$p" "$a" "$b" "$r"
    p=$((p + 1))
  done
  echo "median new/base: $(median <"$dir/ratios.txt")"
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
