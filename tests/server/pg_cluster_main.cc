// natter_pg_cluster start|stop DIR: the test run's PostgreSQL cluster, for
// the ctest fixture of the tests that use it (pg_cluster.h). start returns
// once the server takes connections; stop stops it and removes DIR once no
// other ctest run is using it.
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
  std::string message;
  if (!(start ? PgCluster::StartRun(dir, &message) : PgCluster::StopRun(dir, &message))) {
    fprintf(stderr, "natter_pg_cluster %s %s: %s\n", argv[1], dir.c_str(), message.c_str());
    return 1;
  }
  printf("%s\n", message.c_str());
  return 0;
}
