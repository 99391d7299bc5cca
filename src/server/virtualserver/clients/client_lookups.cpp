// Lookups between unique ids, database ids, client ids and names, open to
// every client, and the relays of plugin commands and whisper lists. None
// checks a permission or touches the invoker's idle time.

#include <string>
#include <vector>

#include "common/ids/result_code.h"
#include "common/text/command_builder.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Five of the operations turn a list of ids or names into records along one path. runLookup takes
// the lock, checks the invoker and calls a lambda per input, which appends its records to a
// LookupReply that goes out after the last input. An input without a result doesn't stop the
// others: what was found is still sent, and the caller gets the error code as well. pluginCmd and
// setWhisperList build a command of their own; the first gathers its receivers under the lock and
// sends after releasing it, the second does both under the lock.
constexpr size_t kMaxPluginData = 8192;
// Counted in bytes and compared strictly: 1024 bytes still travel as an ordinary command, 1025 go
// out as a low one.
constexpr size_t kMaxPluginDataNormalPacket = 1024;

// A reply of records to the invoker: it starts with its notification word
// unless the invoker is a ServerQuery session, and goes out only with a
// record in it.
class LookupReply {
 public:
  LookupReply(VirtualServer& server, uint16_t invokerId, std::string_view word)
      : m_Server(server), m_InvokerId(invokerId) {
    const VirtualServerBase::OnlineClient* session = server.getClient(invokerId);
    if (session == nullptr || !session->isQuery) m_Builder.addToken(word);
  }
  // Call it once per record, before adding any field. The separator goes in front of the second
  // and later records, so three records get two separators, none trails, and the first record
  // follows directly on the notification word.
  CommandBuilder& record() {
    if (m_Records++ != 0) m_Builder.nextRecord();
    return m_Builder;
  }
  // With invoker 0 there is nobody to answer: the lookups still run, and only their result code
  // reaches the caller.
  void send() {
    if (m_Records != 0 && m_InvokerId != 0)
      m_Server.sendCommandToClient(VirtualServerBase::makeCommandPacket(m_Builder, m_InvokerId), NOTIFY_REPLY, 0);
  }

 private:
  VirtualServer& m_Server;
  uint16_t m_InvokerId;
  CommandBuilder m_Builder;
  // Counts calls of record(). Both the separator and the decision to send depend on it, so fields
  // added to m_Builder without record() would not get a reply sent.
  size_t m_Records = 0;
};

// One lookup under the lock: `lookup` adds the records of one input and
// returns 0, or the code that makes the whole result non-zero when the
// input gave none. An invoker (not 0) must be online.
template <typename Input, typename Lookup>
ResultCode runLookup(VirtualServer& server, uint16_t invokerId, const std::vector<Input>& inputs, std::string_view word,
                     Lookup lookup) {
  // Held until the reply is sent, so every input is answered from the same state and the tree
  // stays valid for the lambdas.
  VirtualServerBase::ServerLock lock(server);
  ChanClients* tree = server.chanClients();
  if (tree == nullptr) return ERROR_invalid_clientid;
  if (invokerId != 0 && !server.isClientOnline(invokerId)) return ERROR_invalid_clientid;
  LookupReply reply(server, invokerId, word);
  ResultCode result = ERROR_ok;
  for (const Input& input : inputs) {
    // The last failure wins and a later success doesn't clear it. If the second of three inputs
    // fails, the records of the first and third are sent and the second's code is returned. An
    // input given twice is looked up twice.
    if (const ResultCode error = lookup(*tree, input, reply); error != ERROR_ok) result = error;
  }
  reply.send();
  return result;
}

}  // namespace

// An identity may be connected several times, so one unique id can give several records. With two
// connections for the first id and none for the second, two records go out and the result is
// ERROR_database_empty_result_set.
ResultCode ClientOperations::clientGetIds(uint16_t invokerId, const std::vector<std::string>& uniqueIds) {
  return runLookup(m_Server, invokerId, uniqueIds, "notifyclientids",
                   [this](ChanClients& tree, const std::string& uniqueId, LookupReply& reply) {
                     VirtualServer::ServerLock lock(m_Server);  // nests under runLookup's
                     const uint64_t databaseId = tree.clientIDCache().getDatabaseIDByUniqueID(uniqueId);
                     std::vector<uint16_t> online;
                     // Database id 0 means the unique id is unknown. The list then stays empty,
                     // and the answer is the same as for a known identity that is offline.
                     if (databaseId != 0) online = m_Server.clientIdsOfIdentity(databaseId);
                     for (uint16_t id : online) {
                       CommandBuilder& record = reply.record();
                       record.addKeyValue("cluid", uniqueId, true);
                       record.addUShort("clid", id);
                       record.addKeyValue("name", m_Server.clientNickname(id), true);
                     }
                     return online.empty() ? ERROR_database_empty_result_set : ERROR_ok;
                   });
}

// Answers from the id cache without asking whether the identity is online.
ResultCode ClientOperations::clientGetDbIdFromUid(uint16_t invokerId, const std::vector<std::string>& uniqueIds) {
  return runLookup(m_Server, invokerId, uniqueIds, "notifyclientdbidfromuid",
                   [](ChanClients& tree, const std::string& uniqueId, LookupReply& reply) {
                     const uint64_t databaseId = tree.clientIDCache().getDatabaseIDByUniqueID(uniqueId);
                     if (databaseId == 0) return ERROR_invalid_clientid;
                     CommandBuilder& record = reply.record();
                     record.addKeyValue("cluid", uniqueId, true);
                     record.addUInt64("cldbid", databaseId);
                     return ERROR_ok;
                   });
}

namespace {

// Shared by both name lookups, so their records carry the same fields in the same order. Call it
// only after the cache returned ERROR_ok, when the values are filled in.
void addNameRecord(LookupReply& reply, const std::string& uniqueId, uint64_t databaseId, const std::string& nickname) {
  CommandBuilder& record = reply.record();
  record.addKeyValue("cluid", uniqueId, true);
  record.addUInt64("cldbid", databaseId);
  record.addKeyValue("name", nickname, true);
}

}  // namespace

ResultCode ClientOperations::clientGetNameFromUid(uint16_t invokerId, const std::vector<std::string>& uniqueIds) {
  return runLookup(m_Server, invokerId, uniqueIds, "notifyclientnamefromuid",
                   [](ChanClients& tree, const std::string& uniqueId, LookupReply& reply) {
                     std::string nickname;
                     uint64_t databaseId = 0;
                     const ResultCode error = tree.clientIDCache().getByUniqueID(uniqueId, nickname, databaseId);
                     if (error == ERROR_ok) addNameRecord(reply, uniqueId, databaseId, nickname);
                     return error;
                   });
}

ResultCode ClientOperations::clientGetNameFromDbId(uint16_t invokerId, const std::vector<uint64_t>& databaseIds) {
  return runLookup(m_Server, invokerId, databaseIds, "notifyclientnamefromdbid",
                   [](ChanClients& tree, uint64_t databaseId, LookupReply& reply) {
                     std::string nickname;
                     std::string uniqueId;
                     const ResultCode error = tree.clientIDCache().getByDatabaseID(databaseId, nickname, uniqueId);
                     if (error == ERROR_ok) addNameRecord(reply, uniqueId, databaseId, nickname);
                     return error;
                   });
}

ResultCode ClientOperations::clientGetUidFromClid(uint16_t invokerId, const std::vector<uint16_t>& clientIds) {
  return runLookup(m_Server, invokerId, clientIds, "notifyclientuidfromclid",
                   [this](ChanClients&, uint16_t id, LookupReply& reply) {
                     VirtualServer::ServerLock lock(m_Server);  // nests under runLookup's
                     ClientPlace client;
                     if (!m_Server.findClientPlace(id, client)) return ERROR_invalid_clientid;
                     CommandBuilder& record = reply.record();
                     record.addUShort("clid", id);
                     record.addKeyValue("cluid", client.uniqueId, true);
                     record.addKeyValue("nickname", m_Server.clientNickname(id), true);
                     // Without properties the key is still sent, with an empty value, so every
                     // record has the same fields.
                     record.addKeyValue("myklid",
                                        client.properties != nullptr
                                            ? client.properties->getVariableAsString(client_prop::client_mykorvalink_id)
                                            : std::string(),
                                        true);
                     return ERROR_ok;
                   });
}

// Modes 0 and 3 start from the invoker's own channel and give no receivers, yet ERROR_ok, when it
// has none. targetIds counts in mode 2 only. The invoker is not filtered out in any mode.
ResultCode ClientOperations::pluginCmd(const std::string& name, const std::string& data, uint32_t targetMode,
                                       const std::vector<uint16_t>& targetIds, uint16_t invokerId) {
  std::vector<uint16_t> receivers;
  CommandBuilder notify("notifyplugincmd");
  {
    ServerLock lock(m_Server);
    if (data.size() > kMaxPluginData) return ERROR_invalid_size;
    ClientPlace invoker;
    // Unlike the lookups, this needs a real sender: 0 is refused, because the invoker fields and
    // the channel come from its Client.
    if (invokerId == 0 || !m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    if (invoker.isQuery || invoker.tree == nullptr) return ERROR_invalid_client_type;
    notify.addKeyValue("name", name, true);
    notify.addKeyValue("data", data, true);
    notify.addUShort("invokerid", invokerId);
    notify.addKeyValue("invokername", invoker.tree->getVariableAsString(client_prop::client_nickname), true);
    notify.addKeyValue("invokeruid", invoker.uniqueId, true);
    const Channel* channel = invoker.tree->getChannel();
    switch (targetMode) {
      case 0:
        if (channel != nullptr) channel->getClientIDs(receivers);
        break;
      case 1:
        m_Server.chanClients()->getClientIDList(receivers);
        break;
      case 2:
        // One id that isn't online refuses the whole command. Nothing has been sent by then, since
        // sending starts after the switch. A repeated id is added again.
        for (uint16_t id : targetIds) {
          // A ServerQuery session counts as connected; delivery leaves it out.
          if (!m_Server.isClientOnline(id)) return ERROR_invalid_clientid;
          receivers.push_back(id);
        }
        break;
      case 3:
        if (channel != nullptr) channel->getSubscriberIDs(receivers);
        break;
      default:
        return ERROR_invalid_parameter;
    }
  }
  // Large data would hold up the channel of ordinary commands.
  const bool low = data.size() > kMaxPluginDataNormalPacket;
  // Runs without the lock of the block above, on ids copied while it was held; no Client or
  // Channel pointer may be used from here on.
  for (uint16_t id : receivers) {
    if (low) {
      m_Server.sendCommandLowToClient(m_Server.makeCommandLowPacket(notify, id));
    } else {
      m_Server.sendCommandToClient(m_Server.makeCommandPacket(notify, id), NOTIFY_VOICE_ONLY, 0);
    }
  }
  return ERROR_ok;
}

// The first record holds the two counts, followed by one record per channel and then one per
// client. Both kinds use the key "id", so only the counts and the order tell them apart: with cidc
// 2 and clidc 3, the first two of five records are channels.
ResultCode ClientOperations::setWhisperList(uint16_t invokerId, uint16_t targetId,
                                            const std::vector<uint64_t>& channelIds,
                                            const std::vector<uint16_t>& clientIds) {
  ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_invalid_clientid;
  if (invokerId != 0 && !m_Server.isClientOnline(invokerId)) return ERROR_invalid_clientid;
  CommandBuilder list("setwhisperlist");
  list.addUInt("cidc", static_cast<uint32_t>(channelIds.size()));
  list.addUInt("clidc", static_cast<uint32_t>(clientIds.size()));
  for (uint64_t id : channelIds) {
    // An unknown id returns before the send, so the target never gets a partial list.
    if (tree->getChannel(id) == nullptr) return ERROR_invalid_channelid;
    list.nextRecord();
    list.addUInt64("id", id);
  }
  for (uint16_t id : clientIds) {
    // Looks in the tree of voice clients, so a ServerQuery session is refused here even though it
    // may be the invoker.
    if (tree->getClient(id) == nullptr) return ERROR_invalid_clientid;
    list.nextRecord();
    list.addUShort("id", id);
  }
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(list, targetId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}
