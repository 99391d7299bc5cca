#pragma once
// ServerQuery over SSH on query_ssh_ip / query_ssh_port: binds and accepts
// like every query listener, then hands each accepted socket to the SSH
// library, which runs the protocol on it (see Query_Ssh_Transport).
//
// Threads: start runs on the thread of Query_Manager::start; accepts run on
// the query pool and use the shared bind handle only for the accept call.

#include <string>

#include "query/query_listener.h"
#include "ssh/kl3_ssh.h"
#include "thread/mutex.h"

class Query_Ssh_Listener : public Query_Listener {
 public:
  using Query_Listener::Query_Listener;
  ~Query_Ssh_Listener() override;

  bool start() override;
  void accept(boost::asio::ip::tcp::socket socket) override;

 private:
  Mutex m_BindLock;
  // Set by start; accepts use what it points to under m_BindLock.
  ssh_bind m_Bind PT_GUARDED_BY(m_BindLock) = nullptr;
};

// Makes sure the RSA host key file of query_ssh_rsa_host_key exists: a
// readable file is used as it is; a missing one is made (mode 0600). When it
// cannot be made, the CRITICAL line ends the process.
void createSshHostKey();
