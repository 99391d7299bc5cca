/*
 * Tells the operator about a new ServerAdmin key in two places under one lock: a notice in the
 * server's log, then a banner on an output stream that also holds the key.
 */
#include "server/privilege_keys.h"

#include <iostream>
#include <ostream>

#include "log/log.h"
#include "server/virtualserver_kl3.h"

void createServerAdminPrivilegeKey(VirtualServer& server, const std::string& key, std::ostream& out) {
  VirtualServerBase::ServerLock lock(server);
  const std::string logRule(56, '-');
  const uint64_t serverId = server.getServerID();
  // The log files are readable by more people than the console of the first
  // start, so they only learn that the key exists.
  logMessage(logRule, LOG_WARNING, "VirtualServer", serverId);
  logMessage("ServerAdmin privilege key created, please use the line below", LOG_WARNING, "VirtualServer", serverId);
  logMessage(logRule, LOG_WARNING, "VirtualServer", serverId);

  const std::string rule(66, '-');
  out << '\n'
      << rule << '\n'
      << "                      I M P O R T A N T                           \n"
      << rule << '\n'
      << "      ServerAdmin privilege key created, please use it to gain \n"
      << "      serveradmin rights for your virtualserver. please\n"
      << "      also check the doc/privilegekey_guide.txt for details.\n"
      << '\n'
      << "       token=" << key << '\n'
      << rule << '\n'
      << '\n';
  // The '\n' endings do not flush. Without this call a redirected standard output could keep the
  // key in its buffer long after the server has started.
  out.flush();
}

// Binds the stream to standard output; the three-argument form does the work.
void createServerAdminPrivilegeKey(VirtualServer& server, const std::string& key) {
  createServerAdminPrivilegeKey(server, key, std::cout);
}
