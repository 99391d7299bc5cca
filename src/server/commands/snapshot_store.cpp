/*
 * Writes an already checked snapshot into the database as the contents of one server.
 * storeSnapshotChannels runs first, because the permission sections read by storeSnapshotRest need
 * its channel id map; storeSnapshotRest then adds clients, permissions, API keys and the server's
 * own properties, later steps relying on ids from earlier ones. The bulk inserts pull rows through
 * callbacks, so channels and clients are parsed twice, once for their rows and once for their
 * properties, instead of being collected in memory. An error returns at once and leaves earlier
 * rows in place, so the caller must hold the transaction that undoes them.
 */
#include "server/commands/snapshot_store.h"

#include <memory>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/variables.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "log/log_repeat_limit.h"
#include "server/database/client_statements.h"
#include "server/database/property_rows.h"
#include "server/manager/virtualservermanager.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/permissions/permission_manager.h"
#include "server/permissions/snapshot_permission_reader.h"
#include "server/virtualserver/snapshots/snapshot_reader.h"

namespace {

constexpr const char* kLogChannel = "ServerParser";
constexpr uint32_t kPersisted = 0x1;

// The property rows of one record after another: one row per persisted
// property of the set (except `skip`), then `extra` when it is not empty
// (with an empty value; the insert gives it its own).
class PropertyRows {
 public:
  // The table is kept by reference and both names as views, so they must outlive this object.
  PropertyRows(const VariablesPrototype& table, std::string_view skip, std::string_view extra)
      : m_indices(table.getIndicesWithFlags(kPersisted)), m_table(table), m_skip(skip), m_extra(extra) {}

  // Starts the rows of the next record.
  void start(uint64_t owner, std::unique_ptr<Variables> properties) {
    m_owner = owner;
    m_properties = std::move(properties);
    m_at = 0;
    // With no extra name the closing row counts as already given, so next() never produces a row
    // without a name.
    m_extraDone = m_extra.empty();
  }
  // The next row of the current record; false when it has none left.
  bool next(DeployPropertyRow& row) {
    // m_at moves on before the name is compared, so a skipped property is passed once and cannot
    // stall the loop.
    while (m_properties && m_at < m_indices.size()) {
      const uint64_t index = m_indices[m_at++];
      const std::string_view name = m_table.getName(index);
      if (name == m_skip) continue;
      row = {m_owner, std::string(name), m_properties->getVariableAsString(index)};
      return true;
    }
    // Naming channel_filepath as both skip and extra passes over the record's own value and ends
    // the record with one empty row for it.
    if (m_properties && !m_extraDone) {
      m_extraDone = true;
      row = {m_owner, std::string(m_extra), std::string()};
      return true;
    }
    // Also the answer before the first start(), which is what makes the callers' loops fetch their
    // first record.
    return false;
  }

 private:
  const std::vector<uint64_t> m_indices;
  const VariablesPrototype& m_table;
  const std::string_view m_skip;
  const std::string_view m_extra;
  uint64_t m_owner = 0;
  std::unique_ptr<Variables> m_properties;
  size_t m_at = 0;
  bool m_extraDone = true;
};

// Runs after the clients are stored, since owners are found by unique id. A key without an owner
// is counted in withoutOwner and skipped; other database errors end the deploy.
ResultCode addApiKeys(VirtualServerManager& manager, uint64_t targetId, const SnapshotSummary& summary,
                      uint64_t& withoutOwner) {
  std::shared_ptr<Query_Api_Key_Manager> keys = manager.apiKeys();
  if (!keys) return ERROR_ok;
  LogRepeatLimit dropped("dropping api key because its owner could not be found", LOG_WARNING, kLogChannel, 0);
  for (const SnapshotApiKey& snapshotKey : summary.apiKeys) {
    StoredClientByUid owner;
    uint32_t code = dbGetClientByUid(targetId, snapshotKey.ownerUniqueId, owner);
    // Only an empty result falls back to server id 0; a real error keeps its code and is returned
    // below.
    if (code == ERROR_database_empty_result_set) code = dbGetClientByUid(0, snapshotKey.ownerUniqueId, owner);
    if (code == ERROR_database_empty_result_set || (code == ERROR_ok && owner.clientId == 0)) {
      dropped.log("dropping api key because its owner could not be found; " + snapshotKey.ownerUniqueId);
      ++withoutOwner;
      continue;
    }
    if (code != ERROR_ok) return code;
    Query_Api_Key key;
    key.serverId = targetId;
    key.hash = snapshotKey.hash;
    key.ownerClientDbId = owner.clientId;
    key.scope = snapshotKey.scope;
    // Both times are multiplied by ten million: a createdAt of 3 is stored as 30000000, and an
    // expiresAt of 0 stays 0.
    key.created = snapshotKey.createdAt * 10000000;
    key.expires = snapshotKey.expiresAt * 10000000;
    if (const uint32_t added = keys->add(key); added != ERROR_ok) return added;
  }
  return ERROR_ok;
}

ResultCode storeClients(uint64_t targetId, std::string_view text, size_t clientsOffset, const SnapshotSummary& summary,
                        DeployIdMap& clientIds) {
  // Repeated ids were reported while checking; here they are only skipped.
  SnapshotClientReader clients(text, clientsOffset, nullptr);
  DeployClientRow client;
  std::unique_ptr<Variables> properties;
  uint32_t failed = ERROR_ok;
  // Returning false means either the end of the records or a read error; `failed` keeps the two
  // apart.
  uint32_t code = dbInsertClientsBulk(targetId, [&](DeployClientRow& row) {
    bool done = false;
    if ((failed = clients.next(client, properties, done)) != ERROR_ok || done) return false;
    row = client;
    return true;
  });
  // To the insert a read error looks like a normal end, so without this check a truncated client
  // list would pass as complete.
  if (code == ERROR_ok) code = failed;
  if (code == ERROR_ok) code = dbInsertClientsBulkMapping(targetId, clientIds);
  // Each counted client must have its own new id: 500 in the summary but 499 in the map stops the
  // deploy here.
  if (code == ERROR_ok && clientIds.size() != summary.clients) code = ERROR_database_error;
  if (code != ERROR_ok) return code;

  SnapshotClientReader again(text, clientsOffset, nullptr);
  PropertyRows rows(clientPropertyPrototype(), {}, {});
  code = dbInsertClientPropertiesBulk(targetId, clientIds, [&](DeployPropertyRow& row) {
    // Loops because a fresh record may yield no row at all. Rows carry the snapshot's client id,
    // with clientIds passed along to the insert for the new one.
    while (!rows.next(row)) {
      bool done = false;
      if ((failed = again.next(client, properties, done)) != ERROR_ok || done) return false;
      rows.start(client.clientDbId, std::move(properties));
    }
    return true;
  });
  return code != ERROR_ok ? code : failed;
}

}  // namespace

ResultCode storeSnapshotChannels(uint64_t targetId, std::string_view text, const SnapshotSummary& summary,
                                 const std::string& channelPrefix, StoredSnapshotIds& ids) {
  uint32_t failed = ERROR_ok;
  SnapshotChannelReader channels(text);
  SnapshotChannel channel;
  uint32_t code = dbInsertChannelsBulk(targetId, [&](DeployChannelRow& row) {
    bool done = false;
    if ((failed = channels.next(channel, done)) != ERROR_ok || done) return false;
    // Both ids are still the snapshot's own; the new ones are known only once the mapping call
    // below has filled ids.channels.
    row = {channel.id, channel.parentId};
    return true;
  });
  if (code == ERROR_ok) code = failed;
  if (code == ERROR_ok) code = dbInsertChannelsBulkMapping(targetId, ids.channels);
  if (code == ERROR_ok && ids.channels.size() != summary.channels) code = ERROR_database_error;
  if (code != ERROR_ok) return code;

  // channel_filepath is made from the new id, whatever the record held.
  SnapshotChannelReader again(text);
  PropertyRows rows(channelPropertyPrototype(), "channel_filepath", "channel_filepath");
  code = dbInsertChannelPropertiesBulk(targetId, ids.channels, channelPrefix, [&](DeployPropertyRow& row) {
    while (!rows.next(row)) {
      bool done = false;
      if ((failed = again.next(channel, done)) != ERROR_ok || done) return false;
      // Moving the properties out is fine because `channel` is read again before its properties
      // are next used.
      rows.start(channel.id, std::move(channel.properties));
    }
    return true;
  });
  return code != ERROR_ok ? code : failed;
}

ResultCode storeSnapshotRest(VirtualServerManager& manager, uint64_t targetId, std::string_view text,
                             const SnapshotSummary& summary, const Variables& server,
                             const std::string& serverDirectory, StoredSnapshotIds& ids) {
  // Clients come first: the permission sections need ids.clients, and the API keys look up their
  // owners among the stored rows.
  if (const uint32_t code = storeClients(targetId, text, summary.clientsOffset, summary, ids.clients); code != ERROR_ok)
    return code;

  // The permission sections, read from their own part of the text now that
  // the new ids are known, by the reader that checked them.
  {
    ParameterRecordReader records(text);
    records.seek(summary.permissionOffset);
    SnapshotPermissionReader reader(records);
    if (const uint32_t code = reader.skipMarker(); code != ERROR_ok) return code;  // begin_permissions
    PermissionManager permissions(targetId);
    // Besides using the channel and client maps, this fills the two group maps that the default
    // groups below are translated with.
    if (const uint32_t code =
            permissions.readSnapshot(reader, ids.channels, ids.clients, ids.serverGroups, ids.channelGroups);
        code != ERROR_ok)
      return code;
  }

  if (const uint32_t code = addApiKeys(manager, targetId, summary, ids.apiKeysWithoutOwner); code != ERROR_ok)
    return code;

  Variables properties(server);
  const struct {
    uint64_t index;
    const std::map<uint64_t, uint64_t>& ids;
  } defaults[] = {{server_prop::virtualserver_default_server_group, ids.serverGroups},
                  {server_prop::virtualserver_default_channel_group, ids.channelGroups},
                  {server_prop::virtualserver_default_channel_admin_group, ids.channelGroups}};
  // Default groups still hold snapshot ids. If the snapshot names server group 6 and the map has 6
  // to 41, 41 is stored; an id without a mapping fails before any server property is saved.
  for (const auto& entry : defaults) {
    const auto mapped = entry.ids.find(properties.getVariableAsUInt64(entry.index));
    if (mapped == entry.ids.end()) return ERROR_invalid_group_id;
    properties.setVariableAsUInt64(entry.index, mapped->second);
  }
  // Replaces whatever file base the snapshot carried, so the server points at the directory chosen
  // for this target id.
  properties.setTextVariable(server_prop::virtualserver_filebase, serverDirectory);
  return saveVariablesToDatabase(properties, PropertyTable::server, targetId, targetId);
}
