// Throwaway PostgreSQL clusters for the tests: initdb and pg_ctl from
// /usr/lib/postgresql/15/bin (NATTER_PG_BIN overrides), listening only on a
// unix socket in the cluster's own directory, with password (SCRAM) logins
// for the role "natter". initdb refuses to run as root: as root the cluster
// runs as the user "nobody", which owns the directory.
//
// Two kinds:
// - The test run's cluster: started once per ctest run by the fixture test
//   that runs "natter_pg_cluster start DIR" (DIR in the build directory) and
//   stopped by the one that runs "natter_pg_cluster stop DIR" (ctest runs
//   side by side in one build directory share it). The tests
//   find it through NATTER_PG_CLUSTER=DIR. Each test process makes its own
//   databases in it, with names no other process can pick, and they are
//   dropped when that process ends, however it ends.
// - A cluster of the process's own, in a temporary directory: for a test
//   that stops or restarts the server, which must not take the shared one
//   down under the tests running beside it, and for a test program run by
//   hand without NATTER_PG_CLUSTER. Stopped with "pg_ctl stop -m immediate"
//   and removed when the process ends, however it ends.
//
// Either way a watcher process in a session of its own (a signal to the
// test's process group does not reach it) waits for a pipe the test process
// holds to close, then does the cleaning up.
#ifndef NATTER_TESTS_SERVER_PG_CLUSTER_H_
#define NATTER_TESTS_SERVER_PG_CLUSTER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace natter {
namespace server_test {

class PgCluster {
 public:
  // The test run's cluster when NATTER_PG_CLUSTER is set (not Ready when it
  // is not running: its fixture failed or did not run), otherwise the
  // process's own one.
  static PgCluster& Shared();
  // The process's own cluster, started when first asked for.
  static PgCluster& Own();

  // The test run's cluster in dir, for the ctest fixture. Start replaces
  // whatever an interrupted run left there, or joins the cluster when
  // another ctest run in the same build directory is using it; Stop stops
  // the server and removes dir once no other run is using it. What was done
  // in *message, or the reason it could not be done.
  static bool StartRun(const std::string& dir, std::string* message);
  static bool StopRun(const std::string& dir, std::string* message);

  // False with the reason in *why when the cluster cannot be used (missing
  // binaries among them: scripts/setup.sh installs them).
  bool Ready(std::string* why) const;

  // A new empty database; its URL (the password in it when withPassword).
  // Empty when it could not be made.
  std::string NewDatabase(bool withPassword = true);
  std::string Url(const std::string& database, bool withPassword = true) const;
  const std::string& password() const { return password_; }

  // Runs one statement on database as the cluster's superuser; the first
  // column of the first row, or "" (false when the statement failed).
  bool Query(const std::string& database, const std::string& sql, std::string* first = nullptr);

  // Stops and starts the server on the same data (connections are cut).
  // Refused on the test run's cluster, which other tests are using.
  bool StopServer();
  bool StartServer();

  ~PgCluster();

 private:
  // kOwn: the process's own cluster; kRun: the test run's, attached to;
  // kFixture: the fixture's hold on the test run's while it starts or stops it.
  enum class Kind { kOwn, kRun, kFixture };
  PgCluster(Kind kind, const std::string& runDir);
  void StartOwn();
  void AttachRun(const std::string& dir);
  // initdb, the configuration and the first start in dir_.
  bool Create(uid_t uid, gid_t gid, int maxConnections);
  bool FindOwner(uid_t* uid, gid_t* gid);
  // Stops a server left in dir and removes dir.
  bool Remove(const std::string& dir, std::string* why);
  // Forks the watcher that runs script once the pipe closes; the lines
  // written to the pipe are on the script's standard input.
  bool StartWatcher(const std::string& script);
  bool Run(const std::vector<std::string>& argv, std::string* output) const;
  std::vector<std::string> AsOwner(std::vector<std::string> argv) const;

  Kind kind_;
  std::string bin_;
  std::string dir_;
  std::string password_;
  std::string error_;
  bool asRoot_ = false;
  pid_t watcher_ = -1;
  int watcherPipe_ = -1;
  int databases_ = 0;
};

}  // namespace server_test
}  // namespace natter

#endif  // NATTER_TESTS_SERVER_PG_CLUSTER_H_
