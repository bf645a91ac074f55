// Reading alone: a data set's CSV into the host's typed columns, as a step's DATA= is read,
// timed in wall and processor seconds over a number of rounds; prints each round and the medians
// with the megabytes a second they make.
//   read_table_main DIR NAME [rounds]
// defaults 5 rounds. Files for the two record shapes of the reading figures:
//   one-digit records: bench/lca_rows_main 10000000 DIR/rows.csv
//   wide records (an ID first, a covariate with four decimals last): the same rows through
//   awk 'BEGIN{srand(7)} NR==1{print "ID," $0 ",X"; next}
//        {printf "%d,%s,%.4f\n", NR+999999, $0, (rand()+rand()+rand()-1.5)*2}'
// To compare two builds, run this program of each one in turn with farm-bench-like pairs, or
// read its medians from runs taken alternately.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "host/table.h"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: read_table_main DIR NAME [rounds]\n");
    return 2;
  }
  const std::string dir = argv[1], name = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  struct stat st{};
  if (::stat((dir + "/" + name + ".csv").c_str(), &st) != 0) {
    std::perror(name.c_str());
    return 1;
  }
  const double mb = static_cast<double>(st.st_size) / 1e6;
  const zoq::host::data_directory data(dir);
  std::vector<double> walls, cpus;
  std::printf("%-6s %-10s %-10s %-10s %s\n", "round", "wall_s", "cpu_s", "MB/s", "rows");
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = zoq::bench::clock_type::now();
    const double c0 = cpu_seconds();
    zoq::host::table tab;
    if (const zoq::host::outcome read = zoq::host::load_table(data, name, tab); !read) {
      std::fprintf(stderr, "reading: %s\n", read.text().c_str());
      return 1;
    }
    const double wall = zoq::bench::seconds_since(t0), cpu = cpu_seconds() - c0;
    walls.push_back(wall);
    cpus.push_back(cpu);
    std::printf("%-6d %-10.4f %-10.4f %-10.1f %lld\n", r + 1, wall, cpu, mb / wall,
                static_cast<long long>(tab.observations));
  }
  const double wall = zoq::bench::median(walls), cpu = zoq::bench::median(cpus);
  std::printf("%-6s %-10.4f %-10.4f %-10.1f\n", "median", wall, cpu, mb / wall);
  return 0;
}
