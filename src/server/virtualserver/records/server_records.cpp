// Making the records of a server and loading its complaint table and ban
// list.

#include "server/virtualserver/records/server_records.h"

#include "server/virtualserver/records/ban_manager.h"
#include "server/virtualserver/records/complain_mgr.h"
#include "server/virtualserver/virtualserver_kl3.h"

ServerRecords::ServerRecords(VirtualServer& server) : m_Server(server) {}

// Here the managers' types are complete.
ServerRecords::~ServerRecords() = default;

ResultCode ServerRecords::loadComplaints() {
  m_Complaints = std::make_unique<ComplainMgr>(m_Server.getServerID());
  return m_Complaints->loadFromDatabase();
}

ResultCode ServerRecords::loadBans() {
  m_Bans = std::make_unique<BanManager>(m_Server.getServerID());
  return m_Bans->loadFromDatabase();
}
