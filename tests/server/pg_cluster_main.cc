// natter_pg_cluster start|stop DIR: the test run's PostgreSQL cluster, for
// the ctest fixture of the tests that use it (pg_cluster.h). start returns
// once the server takes connections; stop stops it and removes DIR once no
// other ctest run is using it.
//
// natter_pg_cluster with-db COMMAND...: runs COMMAND with NATTER_PG_URL set
// to a new database of the test run's cluster (NATTER_PG_CLUSTER; else one of
// its own), dropped once COMMAND has ended; COMMAND's exit status. For the
// tests that are not C++ (tests/api).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pg_cluster.h"

int main(int argc, char** argv) {
  using natter::server_test::PgCluster;
  if (argc >= 3 && strcmp(argv[1], "with-db") == 0) {
    PgCluster& cluster = PgCluster::Shared();
    std::string why;
    if (!cluster.Ready(&why)) {
      fprintf(stderr, "natter_pg_cluster with-db: %s\n", why.c_str());
      return 1;
    }
    const std::string url = cluster.NewDatabase();
    if (url.empty()) {
      fprintf(stderr, "natter_pg_cluster with-db: no database could be made\n");
      return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
      setenv("NATTER_PG_URL", url.c_str(), 1);
      execvp(argv[2], argv + 2);
      perror(argv[2]);
      _exit(127);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0) {
    }
    return child < 0 ? 1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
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
