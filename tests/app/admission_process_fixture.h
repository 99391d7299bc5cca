#pragma once
// The real kl3server with a test version key (its KL3_CLIENT_VERSION_KEY
// setting) and a known serveradmin password, voice clients that join its
// default virtual server from 127.0.0.x addresses, and the administrator's
// raw ServerQuery session on it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "query_answer.h"
#include "query_line.h"
#include "support/protocol_client_voice.h"
#include "voice_server_fixture.h"

namespace admission_process {

using protocol_test::ClientInitFields;
using protocol_test::ProtocolClient;
using protocol_test::VersionKey;
using query_answer::fieldOf;
using query_answer::unescapedFieldOf;

inline const char* const kOk = "error id=0 msg=ok\n\r";

class AdmissionProcessTest : public VoiceServerTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startServer()); }

  // Stops the server and starts it again on the same database and voice port.
  void restart() {
    m_admin.reset();
    ASSERT_NO_FATAL_FAILURE(restartServer());
  }

  // The administrator's ServerQuery session on the default server.
  QueryLine& admin() {
    if (!m_admin) m_admin = adminSession<QueryLine>("use 1");
    return *m_admin;
  }
  std::string serverEdit(const std::string& change) { return admin().command("serveredit " + change); }
  // Voice clients on the default server, as its info tells.
  int voiceClientsOnline() {
    const std::string info = admin().command("serverinfo");
    const std::string all = fieldOf(info, "virtualserver_clientsonline");
    const std::string query = fieldOf(info, "virtualserver_queryclientsonline");
    if (all == "<none>" || query == "<none>") {
      ADD_FAILURE() << info;
      return -1;
    }
    return std::stoi(all) - std::stoi(query);
  }

 private:
  std::unique_ptr<QueryLine> m_admin;
};

}  // namespace admission_process
