#include "server/database/deploy_statements.h"

#include <system_error>

#include "common/ids/error_codes.h"
#include "common/text/number_conversions.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"

namespace {

// The mapped id, or 0 when absent.
uint64_t mapped(const DeployIdMap& ids, uint64_t snapshotId) {
  const auto it = ids.find(snapshotId);
  return it == ids.end() ? 0 : it->second;
}

uint32_t readMapping(const char* script, const char* snapshotColumn, const char* newColumn,
                     uint64_t serverId, DeployIdMap& ids) {
  DatabaseQuery query;
  query.setSQL(script);
  query.setUInt64("server_id", serverId);
  const uint32_t code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& row = query.result();
  if (row.eof()) return ERROR_ok;
  const int32_t from = row.columnIndex(snapshotColumn);
  const int32_t to = row.columnIndex(newColumn);
  for (; !row.eof(); row.next()) ids[row.getUInt64At(from)] = row.getUInt64At(to);
  return ERROR_ok;
}

}  // namespace

uint32_t dbInsertChannelsBulk(uint64_t serverId, const std::vector<DeployChannelRow>& channels) {
  {
    DatabaseQuery query;
    query.setSQL("channel_insert_bulk.sql");
    query.setUInt64("server_id", serverId);
    uint32_t code = query.prepareBulkInsert({});
    if (code != ERROR_ok) return code;
    dbwrap::BulkRows rows(query);
    for (const DeployChannelRow& channel : channels) {
      rows.set("parent_id", std::to_string(channel.parentId));
      rows.set("org_channel_id", std::to_string(channel.channelId));
      rows.append();
    }
    code = rows.run();
    if (code != ERROR_ok) return code;
  }
  DatabaseQuery fixup;
  fixup.setSQL("channel_insert_bulk_fixup.sql");
  fixup.setUInt64("server_id", serverId);
  return dbwrap::runStatement(fixup);
}

uint32_t dbInsertChannelsBulkMapping(uint64_t serverId, DeployIdMap& channelIds) {
  return readMapping("channel_insert_bulk_mapping.sql", "org_channel_id", "channel_id", serverId,
                     channelIds);
}

uint32_t dbInsertChannelPropertiesBulk(uint64_t serverId, const DeployIdMap& channelIds,
                                       const std::string& filePathPrefix,
                                       const std::vector<DeployPropertyRow>& properties) {
  DatabaseQuery query;
  query.setSQL("channel_properties_bulk_insert.sql");
  query.setUInt64("server_id", serverId);
  const uint32_t code = query.prepareBulkInsert({"ident", "value"});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  for (const DeployPropertyRow& property : properties) {
    const uint64_t channelId = mapped(channelIds, property.ownerId);
    if (channelId == 0) return ERROR_invalid_channelid;
    std::string value = property.value;
    if (property.ident == "channel_order" && value != "0") {
      std::error_code error;
      const uint64_t above = strings::to_uint64(value, error);
      if (error) return ERROR_invalid_channel_flags;
      const uint64_t newAbove = mapped(channelIds, above);
      if (newAbove == 0) return ERROR_invalid_channelid;
      value = std::to_string(newAbove);
    } else if (property.ident == "channel_filepath") {
      value = filePathPrefix + std::to_string(channelId);
    }
    rows.set("channel_id", std::to_string(channelId));
    rows.set("ident", property.ident);
    rows.set("value", std::move(value));
    rows.append();
  }
  return rows.run();
}

uint32_t dbInsertClientsBulk(uint64_t serverId, const std::vector<DeployClientRow>& clients) {
  DatabaseQuery query;
  query.setSQL("client_insert_bulk.sql");
  query.setUInt64("server_id", serverId);
  const uint32_t code = query.prepareBulkInsert(
      {"client_unique_id", "client_nickname", "client_lastconnected", "client_totalconnections"});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  for (const DeployClientRow& client : clients) {
    rows.set("client_unique_id", client.uniqueId);
    rows.set("client_nickname",
             client.uniqueId == "ServerQuery" ? std::string("ServerQuery Guest") : client.nickname);
    rows.set("client_lastconnected", std::to_string(client.lastConnected));
    rows.set("client_totalconnections", std::to_string(client.totalConnections));
    rows.set("org_client_id", std::to_string(client.clientDbId));
    rows.append();
  }
  return rows.run();
}

uint32_t dbInsertClientsBulkMapping(uint64_t serverId, DeployIdMap& clientIds) {
  return readMapping("client_insert_bulk_mapping.sql", "org_client_id", "client_id", serverId,
                     clientIds);
}

uint32_t dbInsertClientPropertiesBulk(uint64_t serverId, const DeployIdMap& clientIds,
                                      const std::vector<DeployPropertyRow>& properties) {
  DatabaseQuery query;
  query.setSQL("client_properties_bulk_insert.sql");
  query.setUInt64("server_id", serverId);
  const uint32_t code = query.prepareBulkInsert({"ident", "value"});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  for (const DeployPropertyRow& property : properties) {
    const uint64_t clientId = mapped(clientIds, property.ownerId);
    if (clientId == 0) return ERROR_invalid_clientid;
    rows.set("client_id", std::to_string(clientId));
    rows.set("ident", property.ident);
    rows.set("value", property.value);
    rows.append();
  }
  return rows.run();
}
