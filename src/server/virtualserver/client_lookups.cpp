// Lookups between unique ids, database ids, client ids and names, open to
// every client, and the relays of plugin commands and whisper lists. None
// checks a permission or touches the invoker's idle time.

#include <string>
#include <vector>

#include "common/text/command_builder.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/variables/client_properties.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Both limits are in bytes of the raw data, before escaping; data of exactly the limit still
// passes.
constexpr size_t kMaxPluginData = 8192;
constexpr size_t kMaxPluginDataNormalPacket = 1024;

}  // namespace

// A reply of records to the invoker: it starts with its notification word
// unless the invoker is a ServerQuery session, and goes out only with a
// record in it.
class VirtualServer::LookupReply {
 public:
  // Invoker 0 and unknown ids also get the word, but for 0 it never matters, as send() sends
  // nothing to the server itself.
  LookupReply(VirtualServer& server, uint16_t invokerId, std::string_view word)
      : m_Server(server), m_InvokerId(invokerId) {
    ClientPlace invoker;
    if (!server.findClientPlace(invokerId, invoker) || !invoker.isQuery) m_Builder.addToken(word);
  }
  // Puts the separator before every record but the first, so callers ask for a record only once
  // they know they have something to write. The returned reference is the one shared builder, not
  // a separate object per record.
  CommandBuilder& record() {
    if (m_Records++ != 0) m_Builder.nextRecord();
    return m_Builder;
  }
  void send() {
    if (m_Records != 0 && m_InvokerId != 0)
      m_Server.sendCommandToClient(makeCommandPacket(m_Builder, m_InvokerId), NOTIFY_REPLY, 0);
  }

 private:
  VirtualServer& m_Server;
  uint16_t m_InvokerId;
  CommandBuilder m_Builder;
  size_t m_Records = 0;
};

// Id 0 is the server itself and always passes, though it gets no reply, only the result code.
bool VirtualServer::knownInvoker(uint16_t invokerId) {
  ClientPlace place;
  return invokerId == 0 || findClientPlace(invokerId, place);
}

// Finds online connections only. An identity connected twice gives two records with the same cluid
// and different clid. A unique id with nobody online sets ERROR_database_empty_result_set, but the
// others are still answered, so the invoker can get both a reply and an error.
uint32_t VirtualServer::clientGetIds(uint16_t invokerId, const std::vector<std::string>& uniqueIds) {
  ServerLock lock(*this);
  if (!knownInvoker(invokerId)) return ERROR_invalid_clientid;
  ChanClients* tree = chanClients();
  if (tree == nullptr) return ERROR_database_empty_result_set;
  LookupReply reply(*this, invokerId, "notifyclientids");
  uint32_t result = ERROR_ok;
  for (const std::string& uniqueId : uniqueIds) {
    const uint64_t databaseId = tree->clientIDCache().getDatabaseIDByUniqueID(uniqueId);
    std::vector<uint16_t> online;
    // A database id of 0 means the unique id is unknown; the list then stays empty and counts as
    // nobody online.
    if (databaseId != 0) tree->getClientIDsByDatabaseID(databaseId, online);
    if (online.empty()) result = ERROR_database_empty_result_set;
    for (uint16_t id : online) {
      CommandBuilder& record = reply.record();
      record.addKeyValue("cluid", uniqueId, true);
      record.addUShort("clid", id);
      record.addKeyValue("name", clientNickname(id), true);
    }
  }
  reply.send();
  return result;
}

// Answered from the id cache without asking who is online, so offline clients can be found too.
// Unknown ids are left out of the reply and turn the result into ERROR_invalid_clientid.
uint32_t VirtualServer::clientGetDbIdFromUid(uint16_t invokerId, const std::vector<std::string>& uniqueIds) {
  ServerLock lock(*this);
  if (!knownInvoker(invokerId)) return ERROR_invalid_clientid;
  ChanClients* tree = chanClients();
  if (tree == nullptr) return ERROR_invalid_clientid;
  LookupReply reply(*this, invokerId, "notifyclientdbidfromuid");
  uint32_t result = ERROR_ok;
  for (const std::string& uniqueId : uniqueIds) {
    const uint64_t databaseId = tree->clientIDCache().getDatabaseIDByUniqueID(uniqueId);
    if (databaseId == 0) {
      result = ERROR_invalid_clientid;
      continue;
    }
    CommandBuilder& record = reply.record();
    record.addKeyValue("cluid", uniqueId, true);
    record.addUInt64("cldbid", databaseId);
  }
  reply.send();
  return result;
}

// Also a cache lookup that needs nobody online. The cache's own error code is passed on; with
// several failing ids the last one's code is returned.
uint32_t VirtualServer::clientGetNameFromUid(uint16_t invokerId, const std::vector<std::string>& uniqueIds) {
  ServerLock lock(*this);
  if (!knownInvoker(invokerId)) return ERROR_invalid_clientid;
  ChanClients* tree = chanClients();
  if (tree == nullptr) return ERROR_invalid_clientid;
  LookupReply reply(*this, invokerId, "notifyclientnamefromuid");
  uint32_t result = ERROR_ok;
  for (const std::string& uniqueId : uniqueIds) {
    std::string nickname;
    uint64_t databaseId = 0;
    if (const uint32_t error = tree->clientIDCache().getByUniqueID(uniqueId, nickname, databaseId); error != ERROR_ok) {
      result = error;
      continue;
    }
    CommandBuilder& record = reply.record();
    record.addKeyValue("cluid", uniqueId, true);
    record.addUInt64("cldbid", databaseId);
    record.addKeyValue("name", nickname, true);
  }
  reply.send();
  return result;
}

// The same lookup by database id; the record has the same three fields as in clientGetNameFromUid,
// whichever key was asked for.
uint32_t VirtualServer::clientGetNameFromDbId(uint16_t invokerId, const std::vector<uint64_t>& databaseIds) {
  ServerLock lock(*this);
  if (!knownInvoker(invokerId)) return ERROR_invalid_clientid;
  ChanClients* tree = chanClients();
  if (tree == nullptr) return ERROR_invalid_clientid;
  LookupReply reply(*this, invokerId, "notifyclientnamefromdbid");
  uint32_t result = ERROR_ok;
  for (uint64_t databaseId : databaseIds) {
    std::string nickname;
    std::string uniqueId;
    if (const uint32_t error = tree->clientIDCache().getByDatabaseID(databaseId, nickname, uniqueId);
        error != ERROR_ok) {
      result = error;
      continue;
    }
    CommandBuilder& record = reply.record();
    record.addKeyValue("cluid", uniqueId, true);
    record.addUInt64("cldbid", databaseId);
    record.addKeyValue("name", nickname, true);
  }
  reply.send();
  return result;
}

// Unlike the cache lookups, this reads the properties of clients in the tree, so it works only
// while they are connected. Without a tree every id counts as unknown, and an empty id list still
// gives ERROR_ok.
uint32_t VirtualServer::clientGetUidFromClid(uint16_t invokerId, const std::vector<uint16_t>& clientIds) {
  ServerLock lock(*this);
  if (!knownInvoker(invokerId)) return ERROR_invalid_clientid;
  ChanClients* tree = chanClients();
  LookupReply reply(*this, invokerId, "notifyclientuidfromclid");
  uint32_t result = ERROR_ok;
  for (uint16_t id : clientIds) {
    const Client* client = tree != nullptr ? tree->getClient(id) : nullptr;
    if (client == nullptr) {
      result = ERROR_invalid_clientid;
      continue;
    }
    CommandBuilder& record = reply.record();
    record.addUShort("clid", id);
    record.addKeyValue("cluid", client->getVariableAsString(client_prop::client_unique_identifier), true);
    record.addKeyValue("nickname", client->getVariableAsString(client_prop::client_nickname), true);
    record.addKeyValue("myklid", client->getVariableAsString(client_prop::client_mykorvalink_id), true);
  }
  reply.send();
  return result;
}

// Works in two steps: under the lock it checks the invoker, builds the text and collects receiver
// ids; after the lock is released it sends. Keeping ids instead of Client pointers matters here,
// since a receiver may leave in between. The invoker isn't taken out of the receivers.
uint32_t VirtualServer::pluginCmd(const std::string& name, const std::string& data, uint32_t targetMode,
                                  const std::vector<uint16_t>& targetIds, uint16_t invokerId) {
  std::vector<uint16_t> receivers;
  CommandBuilder notify("notifyplugincmd");
  {
    ServerLock lock(*this);
    if (data.size() > kMaxPluginData) return ERROR_invalid_size;
    ClientPlace invoker;
    // The server itself can't send plugin commands, because the notification needs a nickname and
    // a unique id from a client of the tree.
    if (invokerId == 0 || !findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    if (invoker.isQuery || invoker.tree == nullptr) return ERROR_invalid_client_type;
    notify.addKeyValue("name", name, true);
    notify.addKeyValue("data", data, true);
    notify.addUShort("invokerid", invokerId);
    notify.addKeyValue("invokername", invoker.tree->getVariableAsString(client_prop::client_nickname), true);
    notify.addKeyValue("invokeruid", invoker.uniqueId, true);
    const Channel* channel = invoker.tree->getChannel();
    // Mode 0 reaches the invoker's channel, 1 the whole tree, 2 the listed clients and 3 the
    // subscribers of the invoker's channel. In modes 0 and 3 an invoker without a channel reaches
    // nobody, which still counts as success.
    switch (targetMode) {
      case 0:
        if (channel != nullptr) channel->getClientIDs(receivers);
        break;
      case 1:
        chanClients()->getClientIDList(receivers);
        break;
      case 2:
        for (uint16_t id : targetIds) {
          // One unknown id refuses the whole command; as sending comes later, nobody has received
          // anything by then. An id listed twice is sent the command twice.
          if (chanClients()->getClient(id) == nullptr) return ERROR_invalid_clientid;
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
  for (uint16_t id : receivers) {
    // Data of 1024 bytes still takes the ordinary channel, 1025 bytes the low one. The choice
    // depends on the data alone, so all receivers of one command get it the same way.
    if (low) {
      sendCommandLowToClient(makeCommandLowPacket(notify, id));
    } else {
      sendCommandToClient(makeCommandPacket(notify, id), NOTIFY_VOICE_ONLY, 0);
    }
  }
  return ERROR_ok;
}

// Sends the list to targetId, which need not be the invoker. The first record holds the two
// counts, then come the channels and then the clients. Two channels and one client give cidc=2 and
// clidc=1 followed by three id records, of which the first two are channels. An unknown id ends
// the call before anything is sent.
uint32_t VirtualServer::setWhisperList(uint16_t invokerId, uint16_t targetId, const std::vector<uint64_t>& channelIds,
                                       const std::vector<uint16_t>& clientIds) {
  ServerLock lock(*this);
  if (!knownInvoker(invokerId)) return ERROR_invalid_clientid;
  ChanClients* tree = chanClients();
  if (tree == nullptr) return ERROR_invalid_clientid;
  CommandBuilder list("setwhisperlist");
  list.addUInt("cidc", static_cast<uint32_t>(channelIds.size()));
  list.addUInt("clidc", static_cast<uint32_t>(clientIds.size()));
  for (uint64_t id : channelIds) {
    if (tree->getChannel(id) == nullptr) return ERROR_invalid_channelid;
    list.nextRecord();
    list.addUInt64("id", id);
  }
  // Clients must follow the channels: both use the key "id", so only the counts and the order tell
  // them apart.
  for (uint16_t id : clientIds) {
    if (tree->getClient(id) == nullptr) return ERROR_invalid_clientid;
    list.nextRecord();
    list.addUShort("id", id);
  }
  sendCommandToClient(makeCommandPacket(list, targetId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}
