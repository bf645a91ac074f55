# Sourced by the speed scripts: CPU-bound loops that keep the machine busy, started and ended by
# their own process ids.
#   start_busy_loops N   starts N loops, their ids in $busy_pids
#   stop_busy_loops      ends them
start_busy_loops() {
  busy_pids=""
  busy_i=0
  while [ "$busy_i" -lt "$1" ]; do
    sh -c 'while :; do :; done' &
    busy_pids="$busy_pids $!"
    busy_i=$((busy_i + 1))
  done
}

stop_busy_loops() {
  for p in $busy_pids; do kill "$p"; done
}
