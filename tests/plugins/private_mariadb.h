#pragma once
// A MariaDB server of one test's own, for what the shared one of
// scripts/db-services.sh must not meet: a test that stops the whole server
// process (SIGSTOP) while the other tests go on. Data in a temporary folder,
// on a free loopback port, the account of the shared service's variables
// (KL3_MARIADB_USER with KL3_MARIADB_PASSWORD) made on it, so that the
// scratch databases and their clients work the same way. The server is
// continued and ended when the object goes.

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "plugins/db_services.h"
#include "support/child_process.h"
#include "support/command_output.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace plugintest {

class PrivateMariaDb {
 public:
  // Starts the server; failure() says why when it did not.
  PrivateMariaDb() {
    const std::string data = (m_dir.path() / "data").string();
    // Its temporary files stay in its own folder: a starting MariaDB server
    // (the installer's too) deletes every "#sql" file of its temporary
    // folder, which in /tmp are the live temporary tables of the shared one.
    const std::string temp = (m_dir.path() / "tmp").string();
    std::filesystem::create_directories(temp);
    m_socket = (m_dir.path() / "mariadbd.sock").string();
    m_port = std::to_string(freeLoopbackPort(SOCK_STREAM));
    const std::string install = "TMPDIR='" + temp + "' mariadb-install-db --no-defaults --user=root --datadir='" +
                                data + "' --auth-root-authentication-method=socket > '" +
                                (m_dir.path() / "install.log").string() + "' 2>&1";
    int status = -1;
    commandOutput(install, &status);
    if (status != 0) {
      m_failure = "mariadb-install-db failed: " + readWholeFile(m_dir.path() / "install.log");
      return;
    }
    m_server.start(m_dir.path(), "/usr/sbin/mariadbd",
                   {"--no-defaults", "--user=root", "--datadir=" + data, "--tmpdir=" + temp, "--port=" + m_port,
                    "--bind-address=127.0.0.1", "--socket=" + m_socket,
                    "--log-error=" + (m_dir.path() / "server.log").string(), "--skip-log-bin"});
    if (!m_server.started()) {
      m_failure = "mariadbd did not start";
      return;
    }
    const bool up = ChildProcess::waitFor([&] {
      int pinged = -1;
      commandOutput("mariadb-admin --socket='" + m_socket + "' ping > /dev/null 2>&1", &pinged);
      return pinged == 0;
    });
    if (!up) {
      m_failure = "mariadbd did not answer: " + readWholeFile(m_dir.path() / "server.log");
      return;
    }
    const std::string user = env("KL3_MARIADB_USER").empty() ? "kl3" : env("KL3_MARIADB_USER");
    const std::string account = "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + env("KL3_MARIADB_PASSWORD") +
                                "'; GRANT ALL PRIVILEGES ON *.* TO '" + user + "'@'127.0.0.1';";
    const std::string made =
        commandOutput("mariadb --socket='" + m_socket + "' -u root -e \"" + account + "\" 2>&1", &status);
    if (status != 0) m_failure = "the account could not be made: " + made;
    m_service = DbService{"127.0.0.1", m_port, user, env("KL3_MARIADB_PASSWORD"), "mysql", m_socket};
  }

  ~PrivateMariaDb() {
    if (!m_server.started()) return;
    thaw();
    kill(m_server.pid(), SIGTERM);
    m_server.waitForExit();
  }

  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  const std::string& failure() const { return m_failure; }
  const DbService& service() const { return m_service; }

  // Stops the whole server process, as a frozen database; thaw() continues it.
  void freeze() { kill(m_server.pid(), SIGSTOP); }
  void thaw() { kill(m_server.pid(), SIGCONT); }

 private:
  TempDir m_dir;
  ChildProcess m_server;
  std::string m_socket;
  std::string m_port;
  std::string m_failure;
  DbService m_service;
};

}  // namespace plugintest
