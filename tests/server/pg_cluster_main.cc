// natter_pg_cluster start|stop DIR: the test run's PostgreSQL cluster, for
// the ctest fixture of the tests that use it (pg_cluster.h). start replaces
// whatever an interrupted run left in DIR and returns once the server takes
// connections; stop stops it and removes DIR.
#include <stdio.h>
#include <string.h>

#include <string>

#include "pg_cluster.h"

int main(int argc, char** argv) {
  using natter::server_test::PgCluster;
  const bool start = argc == 3 && strcmp(argv[1], "start") == 0;
  const bool stop = argc == 3 && strcmp(argv[1], "stop") == 0;
  if (!start && !stop) {
    fprintf(stderr, "usage: natter_pg_cluster start|stop DIR\n");
    return 2;
  }
  const std::string dir = argv[2];
  std::string why;
  if (!(start ? PgCluster::StartRun(dir, &why) : PgCluster::StopRun(dir, &why))) {
    fprintf(stderr, "natter_pg_cluster %s %s: %s\n", argv[1], dir.c_str(), why.c_str());
    return 1;
  }
  printf("%s the test run's PostgreSQL cluster in %s\n", start ? "started" : "stopped and removed", dir.c_str());
  return 0;
}
