// banclient, banadd, bandel, bandelall and banlist: read and check the
// parameters, then the server's ban operations do the work.

#include <cstdint>
#include <limits>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/manager/virtualservermanager.h"

namespace {

// Turns ban parameters into typed arguments for server->records(). Each handler first resolves the
// selected server and stops with ERROR_invalid_serverid without one. banclient, banadd and banlist
// read several values through one ParameterReader and test its error afterwards, which relies on
// the reader keeping an earlier failure. No right is checked in these handlers: the invoker's
// client id goes along with each call, and banclient alone passes a failed permission back in the
// reply.
constexpr size_t kMyKorvalinkIdLength = 44;
constexpr uint64_t kMaxBanListLength = 200;

// A ban's time in seconds, 0 for no end. Bans keep it signed, so a longer
// one would come back permanent after a restart: it fails as a number that
// does not convert.
ResultCode readBanTime(ParameterReader& reader, uint64_t& time) {
  time = reader.u64("time", 0);
  // Also catches failures of the caller's earlier reads on the same reader, so callers need no
  // check of their own before this call.
  if (reader.error() != ERROR_ok) return reader.error();
  // 9,223,372,036,854,775,807 is the largest time accepted; one second more gives
  // ERROR_convert_error.
  return time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? ERROR_convert_error : ERROR_ok;
}

// The target is chosen by precedence: client ids, then cldbid, then uid. A command with clid in
// its first record therefore ignores the other two.
ResultCode cmdBanClient(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase&, uint64_t serverId, CommandReply& reply) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterRecordList records;
  records.assign(command);
  ParameterParser* first = records.next();
  if (first == nullptr) return ERROR_invalid_parameter;
  // Read from the first record only, yet it applies to the whole command.
  const bool continueOnError = first->hasParameter("-continueonerror");
  std::vector<uint16_t> clientIds;
  uint64_t databaseId = 0;
  std::string uniqueId;
  if (first->hasParameter("clid")) {
    // clid=5|clid=6 collects {5, 6}. One record without a readable clid ends the command before
    // anyone is banned.
    for (ParameterParser* record = first; record != nullptr; record = records.next()) {
      ParameterReader reader(*record);
      const uint16_t id = reader.u16("clid");
      if (reader.error() != ERROR_ok) return reader.error();
      clientIds.push_back(id);
    }
  }
  // The loop above read single records; this reader covers the whole command for the values shared
  // by all targets.
  ParameterReader reader(command);
  if (clientIds.empty()) {
    if (command.hasParameter("cldbid")) {
      databaseId = reader.u64("cldbid");
    } else {
      uniqueId = reader.text("uid");
    }
  }
  uint64_t time = 0;
  if (const ResultCode error = readBanTime(reader, time); error.failed()) return error;
  const std::string reason = reader.text("banreason", "");
  if (reader.error() != ERROR_ok) return reader.error();
  uint32_t failedPermission = 0;
  const ResultCode result = server->records().banClient(invoker.clientId, clientIds, databaseId, uniqueId, time, reason,
                                                        failedPermission, continueOnError);
  // Other results leave the reply's failedPermission untouched.
  if (result == ERROR_insufficient_client_permissions) reply.failedPermission = failedPermission;
  return result;
}

ResultCode cmdBanAdd(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker, TransmissionReceiveBase&,
                     uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const std::string address = reader.text("ip", "");
  const std::string name = reader.text("name", "");
  const std::string uniqueId = reader.text("uid", "");
  const bool hasIdentity = command.hasParameter("myklid");
  const std::string identity = reader.text("myklid", "");
  // Accepts the literal word empty or exactly 44 characters; a myklid given without a value has
  // size 0 and is refused.
  if (hasIdentity && identity != "empty" && identity.size() != kMyKorvalinkIdLength) return ERROR_invalid_parameter;
  // Time and reason alone make no ban: at least one of ip, name, uid or myklid has to say whom it
  // matches.
  if (address.empty() && name.empty() && uniqueId.empty() && !hasIdentity) return ERROR_missing_required_parameter;
  uint64_t time = 0;
  if (const ResultCode error = readBanTime(reader, time); error.failed()) return error;
  const std::string reason = reader.text("banreason", "");
  const std::string lastNickname = reader.text("lastnickname", "");
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().banAdd(invoker.clientId, address, name, uniqueId, identity, time, reason, lastNickname);
}

ResultCode cmdBanDel(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker, TransmissionReceiveBase&,
                     uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t banId = reader.u64("banid");
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().banDelete(invoker.clientId, banId);
}

// Reads no parameters, so whatever follows the command word has no effect here.
ResultCode cmdBanDelAll(ServerParser& parser, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase&,
                        uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  return server->records().banDeleteAll(invoker.clientId);
}

ResultCode cmdBanList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker, TransmissionReceiveBase&,
                      uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  ParameterReader reader(command);
  const uint64_t start = reader.u64("start", 0);
  // A duration of 500 is cut to 200, and a missing one is passed on as 0, not replaced by a
  // default here.
  const uint64_t duration = std::min(reader.u64("duration", 0), kMaxBanListLength);
  if (reader.error() != ERROR_ok) return reader.error();
  return server->records().banList(invoker.clientId, start, duration, command.hasParameter("-count"));
}

}  // namespace

void registerBanCommands(ServerParser& parser) {
  // These handlers need no services, so they fit the parser's signature without a wrapper.
  parser.setCommandHandler("banclient", cmdBanClient);
  parser.setCommandHandler("banadd", cmdBanAdd);
  parser.setCommandHandler("bandel", cmdBanDel);
  parser.setCommandHandler("bandelall", cmdBanDelAll);
  parser.setCommandHandler("banlist", cmdBanList);
}
