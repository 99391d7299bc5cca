// serversnapshotcreate: the text of a server snapshot and its payload.

#include <cstring>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/crypt/randomnumber.h"
#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/database/database_query.h"
#include "server/database/property_rows.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/permissions/permission_manager.h"
#include "server/records/snapshot_codec.h"
#include "server/virtualserver/server_services.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/snapshots/server_snapshot.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Flag bit that selects the properties a snapshot carries; what lacks it in the prototype table is
// not written by appendPersisted.
constexpr uint32_t kPersisted = 0x1;

// Writes the flagged properties of one object into the current record, in the order the prototype
// lists their indices. It does not end the record, so the caller can still add a marker to it and
// must call nextRecord itself.
template <typename Skip>
void appendPersisted(const Variables& properties, CommandBuilder& builder, Skip skip) {
  std::string scratch;
  for (uint64_t index : properties.prototype().getIndicesWithFlags(kPersisted)) {
    const std::string_view name = properties.prototype().getName(index);
    if (skip(name)) continue;
    builder.addKeyValue(name, properties.getVariableAsStringView(index, scratch), true);
  }
}

// One client put together from several database rows. A null properties pointer means that no
// client is being collected yet.
struct SnapshotClient {
  uint64_t id = 0;
  std::string uniqueId;
  std::string nickname;
  uint64_t lastConnected = 0;
  uint64_t totalConnections = 0;
  std::unique_ptr<Variables> properties;
};

void appendSnapshotClient(bool withAvatar, const SnapshotClient& client, CommandBuilder& builder) {
  // A client without a unique id or nickname writes nothing at all, not even the record separator,
  // so no empty record is left in the text.
  if (client.uniqueId.empty() || client.nickname.empty()) return;
  builder.addUInt64("client_id", client.id);
  builder.addKeyValue("client_unique_id", client.uniqueId, true);
  builder.addKeyValue("client_nickname", client.nickname, true);
  builder.addUInt64("client_lastconnected", client.lastConnected);
  builder.addUInt64("client_totalconnections", client.totalConnections);
  // The nickname was written above from its own field and would otherwise risk appearing twice in
  // the record.
  appendPersisted(*client.properties, builder, [withAvatar](std::string_view name) {
    return name == "client_unread_messages" || (name == "client_flag_avatar" && !withAvatar) ||
           name == "client_nickname";
  });
  builder.nextRecord();
}

// The query gives one row per property, as id, ident and value, and the loop folds them into
// clients. Rows of one client must be adjacent: for ids 7, 7, 9 client 7 is written when the 9
// arrives, and 9 after the loop. Were they mixed, 7 would be written twice.
ResultCode appendClients(VirtualServer& server, bool withAvatar, CommandBuilder& builder) {
  DatabaseQuery query;
  query.setSQL("client_get_by_serverid_bulk.sql");
  query.setUInt64("server_id", server.getServerID());
  const ResultCode code = query.executeQuery();
  // A server without clients is no error: the loop condition fails at once and the section stays
  // empty.
  if (code != ERROR_ok && code != ERROR_database_empty_result_set) return code;
  SnapshotClient client;
  for (DatabaseQueryResult& row = query.result(); code == ERROR_ok && !row.eof(); row.next()) {
    const uint64_t id = row.getUInt64("id");
    if (client.properties && id != client.id) {
      appendSnapshotClient(withAvatar, client, builder);
      // Clears the collected fields and the properties pointer, so the block below starts the new
      // client with nothing left of the previous one.
      client = SnapshotClient{};
    }
    if (!client.properties) {
      client.id = id;
      client.properties = std::make_unique<Variables>(clientPropertyPrototype());
    }
    const std::string ident(row.getString(row.columnIndex("ident")));
    const std::string value(row.getString(row.columnIndex("value")));
    if (ident == "client_unique_id") {
      client.uniqueId = value;
    } else if (ident == "client_nickname") {
      client.nickname = value;
    } else if (ident == "client_lastconnected" || ident == "client_totalconnections") {
      // Text that is no number becomes 0 here rather than an error.
      const uint64_t number = std::strtoull(value.c_str(), nullptr, 10);
      (ident == "client_lastconnected" ? client.lastConnected : client.totalConnections) = number;
    } else {
      // loadVariablesFromRows pulls its rows from a callback. This one hands over the single pair
      // at hand and reports the end on the second call, so the property is loaded by the same path
      // as a whole row set.
      bool given = false;
      loadVariablesFromRows(*client.properties, [&](std::string& name, std::string& text) {
        if (given) return false;
        name = ident;
        text = value;
        given = true;
        return true;
      });
    }
  }
  // The last client has no row of another id behind it to trigger the write inside the loop.
  if (client.properties) appendSnapshotClient(withAvatar, client, builder);
  return ERROR_ok;
}

// Writes this server's keys with the owner's unique id in place of the database id. Without a key
// manager or a channel tree it writes nothing, and the caller's markers then enclose an empty
// section.
void appendApiKeys(VirtualServer& server, CommandBuilder& builder) REQUIRES(server.serverMutex()) {
  ServerServices* manager = server.manager();
  std::shared_ptr<Query_Api_Key_Manager> keys = manager != nullptr ? manager->apiKeys() : nullptr;
  if (!keys || server.chanClients() == nullptr) return;
  ClientIDCache& identities = server.chanClients()->clientIDCache();
  keys->forEach([&](const Query_Api_Key& key) {
    if (key.serverId != server.getServerID()) return;
    std::string nickname, uniqueId;
    // A key whose owner cannot be looked up is left out and the snapshot goes on.
    if (identities.getByDatabaseID(key.ownerClientDbId, nickname, uniqueId) != ERROR_ok) return;
    builder.addKeyValue(
        "hash", snapshot_codec::toBase64({reinterpret_cast<const char*>(key.hash.data()), key.hash.size()}), true);
    builder.addKeyValue("cluid", uniqueId, true);
    builder.addUInt("scope", key.scope);
    // Turns 100 ns units into whole seconds, dropping the fraction: 25000000 becomes 2.
    builder.addUInt64("created_at", static_cast<uint64_t>(key.created / 10000000));
    builder.addUInt64("expires_at", static_cast<uint64_t>(key.expires / 10000000));
    builder.nextRecord();
  });
}

}  // namespace

// Writes the sections in the fixed order checkSnapshotText reads them in. The text argument is
// assigned only at the end, so a failure leaves it as it was.
ResultCode writeServerSnapshotText(VirtualServer& server, std::string& text) REQUIRES(server.serverMutex()) {
  CommandBuilder builder;
  appendPersisted(server, builder, [](std::string_view name) {
    return name == "virtualserver_autogenerated_privilegekey" || name == "virtualserver_ask_for_privilegekey";
  });
  builder.addToken("end_virtualserver");
  builder.nextRecord();

  // No nextRecord follows, so the marker shares the record of the first channel, or that of
  // end_channels when there are none. SnapshotChannelReader counts on this, as it does not skip a
  // separate marker record.
  builder.addToken("begin_channels");
  if (ChanClients* tree = server.chanClients()) {
    std::vector<uint64_t> ids;
    tree->getSubchannelIDs(ids);
    // The reader refuses a channel whose parent has not come before it, so the ids have to be
    // written parents first.
    for (uint64_t id : ids) {
      const Channel* channel = tree->getChannel(id);
      if (channel == nullptr) return ERROR_invalid_channelid;
      const Channel* parent = channel->getParentChannel();
      builder.addUInt64("channel_id", id);
      builder.addUInt64("channel_pid", parent != nullptr ? parent->getChannelID() : 0);
      appendPersisted(*channel, builder, [](std::string_view) { return false; });
      builder.nextRecord();
    }
  }
  builder.addToken("end_channels");
  builder.nextRecord();

  builder.addToken("begin_clients");
  ServerServices* manager = server.manager();
  const bool withAvatar = manager != nullptr && manager->httpFileTransferManager() != nullptr;
  if (const ResultCode code = appendClients(server, withAvatar, builder); code != ERROR_ok) return code;
  builder.addToken("end_clients");
  builder.nextRecord();

  builder.addToken("begin_permissions");
  // Unlike the channel and client markers this one is a record of its own, which readPermissions
  // skips as a whole.
  builder.nextRecord();
  server.permissionManager().writeSnapshot(builder);
  builder.addToken("end_permissions");
  builder.nextRecord();

  builder.addToken("begin_apikeys");
  appendApiKeys(server, builder);
  builder.addToken("end_apikeys");
  text = builder.str();
  return ERROR_ok;
}

// Builds the text under the server lock, then compresses, encrypts and sends it. An invoker of 0
// stands for no client: the lookup is skipped and the reply gets the command word.
ResultCode createServerSnapshot(VirtualServer& server, uint16_t invokerId, const std::string& password) {
  bool withCommandWord = invokerId == 0;
  uint64_t invokerChannel = 0;
  std::string text;
  {
    // The lock covers the lookup and the text only, so the slower packing below does not hold up
    // the server.
    VirtualServerBase::ServerLock lock(server);
    if (invokerId != 0) {
      VirtualServer::ClientPlace invoker;
      if (!server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
      withCommandWord = !invoker.isQuery;
      invokerChannel = invoker.channelId;
    }
    if (const ResultCode code = writeServerSnapshotText(server, text); code != ERROR_ok) return code;
  }

  std::string payload;
  // Compression comes before encryption, since encrypted bytes no longer compress.
  if (const ResultCode code = snapshot_codec::compress(text, payload); code != ERROR_ok) return code;
  CommandBuilder reply(withCommandWord ? "serversnapshot" : "");
  reply.addUInt("version", 3);
  if (!password.empty()) {
    // A new random salt for each encrypted snapshot. It travels in the reply because the payload
    // cannot be decrypted from the password alone.
    uint8_t salt[snapshot_codec::kSaltBytes];
    ServerServices* manager = server.manager();
    static RandomNumberSlot fallback;
    getThreadRandomNumber(manager != nullptr ? manager->randomGenerator() : fallback).getBytes(salt, sizeof salt);
    if (const ResultCode code = snapshot_codec::encrypt(payload, password, salt); code != ERROR_ok) return code;
    reply.addKeyValue("salt", snapshot_codec::toBase64({reinterpret_cast<const char*>(salt), sizeof salt}), true);
  }
  reply.addKeyValue("data", snapshot_codec::toBase64(payload), true);
  server.sendCommandToClient(VirtualServerBase::makeCommandPacket(reply, invokerId), NOTIFY_REPLY, invokerChannel);
  return ERROR_ok;
}
