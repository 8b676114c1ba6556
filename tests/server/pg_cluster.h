// A throwaway PostgreSQL cluster for the tests: initdb and pg_ctl from
// /usr/lib/postgresql/15/bin (NATTER_PG_BIN overrides) in a temporary
// directory, listening only on a unix socket in that directory, with password
// (SCRAM) logins for the role "natter". initdb refuses to run as root: as
// root the cluster runs as the user "nobody", which owns the directory.
//
// Started on first use, once per test process; stopped with
// "pg_ctl stop -m immediate" and removed when the process ends, however it
// ends: a watcher process waits on a pipe the test process holds and does
// the stopping when that pipe closes.
#ifndef NATTER_TESTS_SERVER_PG_CLUSTER_H_
#define NATTER_TESTS_SERVER_PG_CLUSTER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace natter {
namespace server_test {

class PgCluster {
 public:
  // The process's cluster, started when first asked for.
  static PgCluster& Shared();

  // False with the reason in *why when the cluster could not be started
  // (missing binaries among them: scripts/setup.sh installs them).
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
  bool StopServer();
  bool StartServer();

  ~PgCluster();

 private:
  PgCluster();
  bool Run(const std::vector<std::string>& argv, std::string* output) const;
  std::vector<std::string> AsOwner(std::vector<std::string> argv) const;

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
