/*
 * Writes a snapshot's channels, clients and their properties in bulk and translates snapshot ids
 * into the ids the database gave. The order of calls matters: the row inserts store each snapshot
 * id in an extra column, the mapping reads fill a DeployIdMap from it, and the property inserts
 * need that map. List forms wrap their vector in a row source and end in the same streaming code
 * as the source forms. Rows are pulled one at a time inside a callback, and a translation error is
 * carried out of it beside the insert's own result.
 */
#include "server/database/deploy_statements.h"

#include <system_error>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/number_conversions.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"

namespace {

// The mapped id, or 0 when absent.
uint64_t mapped(const DeployIdMap& ids, uint64_t snapshotId) {
  const auto it = ids.find(snapshotId);
  return it == ids.end() ? 0 : it->second;
}

// Adds to the map without clearing it first: entries already there stay, and if a snapshot id is
// read twice the later row wins.
ResultCode readMapping(const char* script, const char* snapshotColumn, const char* newColumn, uint64_t serverId,
                       DeployIdMap& ids) {
  DatabaseQuery query;
  query.setSQL(script);
  query.setUInt64("server_id", serverId);
  const ResultCode code = query.executeQuery();
  if (code != ERROR_ok) return code;
  DatabaseQueryResult& row = query.result();
  // An empty result is a success that leaves the map as it was; the columns are looked up only
  // when there is a row.
  if (row.eof()) return ERROR_ok;
  const int32_t from = row.columnIndex(snapshotColumn);
  const int32_t to = row.columnIndex(newColumn);
  for (; !row.eof(); row.next()) ids[row.getUInt64At(from)] = row.getUInt64At(to);
  return ERROR_ok;
}

template <typename Row>
DeployRowSource<Row> sourceOf(const std::vector<Row>& rows) {
  // The vector is captured by reference and must outlive the source. The position lives in the
  // closure, hence mutable: for two rows the calls give row 0, row 1, then false.
  return [&rows, at = size_t{0}](Row& row) mutable {
    if (at == rows.size()) return false;
    row = rows[at++];
    return true;
  };
}

// A channel property row as it is stored: its new channel id and the value
// with channel_order and channel_filepath translated.
ResultCode translateChannelProperty(const DeployIdMap& channelIds, const std::string& filePathPrefix,
                                    DeployPropertyRow& property, uint64_t& channelId) {
  channelId = mapped(channelIds, property.ownerId);
  if (channelId == 0) return ERROR_invalid_channelid;
  // "0" is stored as it is, without a lookup. With a map of 5 to 12, the value "5" becomes "12",
  // while "7" ends with ERROR_invalid_channelid.
  if (property.ident == "channel_order" && property.value != "0") {
    std::error_code error;
    const uint64_t above = strings::to_uint64(property.value, error);
    if (error) return ERROR_invalid_channel_flags;
    const uint64_t newAbove = mapped(channelIds, above);
    if (newAbove == 0) return ERROR_invalid_channelid;
    property.value = std::to_string(newAbove);
  } else if (property.ident == "channel_filepath") {
    // The snapshot's own value is dropped: prefix "files/channel_" and new id 12 give
    // "files/channel_12".
    property.value = filePathPrefix + std::to_string(channelId);
  }
  return ERROR_ok;
}

// Streams property rows whose owner the map translates; `translate` gives
// the new owner id (and may change the value) or an error that ends the
// insert.
ResultCode insertPropertiesBulk(const char* script, const char* ownerColumn, uint64_t serverId,
                                const DeployRowSource<DeployPropertyRow>& properties,
                                const std::function<ResultCode(DeployPropertyRow&, uint64_t&)>& translate) {
  DatabaseQuery query;
  query.setSQL(script);
  query.setUInt64("server_id", serverId);
  const ResultCode code = query.prepareBulkInsert({"ident", "value"});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  // The callback can only say whether there is another row, so a translation error is kept here
  // until the stream has ended.
  ResultCode failed = ERROR_ok;
  DeployPropertyRow property;
  const ResultCode inserted = rows.stream([&] {
    // The failure check comes first, so a further call after an error takes nothing more from the
    // source.
    if (failed != ERROR_ok || !properties(property)) return false;
    uint64_t owner = 0;
    if ((failed = translate(property, owner)) != ERROR_ok) return false;
    rows.set(ownerColumn, std::to_string(owner));
    rows.set("ident", property.ident);
    // The value is moved out and the same row object is used again, so a source has to fill the
    // whole row on each call.
    rows.set("value", std::move(property.value));
    rows.append();
    return true;
  });
  // The translation error goes first: to the stream it looked like a normal end of rows, so its
  // own result may be a success.
  return failed != ERROR_ok ? failed : inserted;
}

}  // namespace

// There is no check pass as in the property list forms, because channel rows are stored without
// any translation that could fail.
ResultCode dbInsertChannelsBulk(uint64_t serverId, const std::vector<DeployChannelRow>& channels) {
  return dbInsertChannelsBulk(serverId, sourceOf(channels));
}

ResultCode dbInsertChannelsBulk(uint64_t serverId, const DeployRowSource<DeployChannelRow>& channels) {
  {
    // The block destroys this query and its row buffer before the fix-up statement runs.
    DatabaseQuery query;
    query.setSQL("channel_insert_bulk.sql");
    query.setUInt64("server_id", serverId);
    ResultCode code = query.prepareBulkInsert({});
    if (code != ERROR_ok) return code;
    dbwrap::BulkRows rows(query);
    DeployChannelRow channel;
    code = rows.stream([&] {
      if (!channels(channel)) return false;
      // Still the snapshot's parent id, as the new ids are unknown until the rows are stored; the
      // fix-up below deals with it.
      rows.set("parent_id", std::to_string(channel.parentId));
      rows.set("org_channel_id", std::to_string(channel.channelId));
      rows.append();
      return true;
    });
    if (code != ERROR_ok) return code;
  }
  DatabaseQuery fixup;
  fixup.setSQL("channel_insert_bulk_fixup.sql");
  fixup.setUInt64("server_id", serverId);
  return dbwrap::runStatement(fixup);
}

// Call it after the channels are inserted and before their properties, which are refused when
// their owner is not in this map.
ResultCode dbInsertChannelsBulkMapping(uint64_t serverId, DeployIdMap& channelIds) {
  return readMapping("channel_insert_bulk_mapping.sql", "org_channel_id", "channel_id", serverId, channelIds);
}

ResultCode dbInsertChannelPropertiesBulk(uint64_t serverId, const DeployIdMap& channelIds,
                                         const std::string& filePathPrefix,
                                         const std::vector<DeployPropertyRow>& properties) {
  // A trial run on copies, because the translation changes the value. If it changed the real rows,
  // the insert would translate twice: "5" would become "12", and then 12 would be looked up as a
  // snapshot id.
  for (DeployPropertyRow property : properties) {
    uint64_t channelId = 0;
    if (const ResultCode code = translateChannelProperty(channelIds, filePathPrefix, property, channelId);
        code != ERROR_ok)
      return code;
  }
  return dbInsertChannelPropertiesBulk(serverId, channelIds, filePathPrefix, sourceOf(properties));
}

ResultCode dbInsertChannelPropertiesBulk(uint64_t serverId, const DeployIdMap& channelIds,
                                         const std::string& filePathPrefix,
                                         const DeployRowSource<DeployPropertyRow>& properties) {
  return insertPropertiesBulk("channel_properties_bulk_insert.sql", "channel_id", serverId, properties,
                              [&](DeployPropertyRow& property, uint64_t& channelId) {
                                return translateChannelProperty(channelIds, filePathPrefix, property, channelId);
                              });
}

ResultCode dbInsertClientsBulk(uint64_t serverId, const std::vector<DeployClientRow>& clients) {
  return dbInsertClientsBulk(serverId, sourceOf(clients));
}

ResultCode dbInsertClientsBulk(uint64_t serverId, const DeployRowSource<DeployClientRow>& clients) {
  DatabaseQuery query;
  query.setSQL("client_insert_bulk.sql");
  query.setUInt64("server_id", serverId);
  const ResultCode code = query.prepareBulkInsert(
      {"client_unique_id", "client_nickname", "client_lastconnected", "client_totalconnections"});
  if (code != ERROR_ok) return code;
  dbwrap::BulkRows rows(query);
  DeployClientRow client;
  return rows.stream([&] {
    if (!clients(client)) return false;
    rows.set("client_unique_id", client.uniqueId);
    // The client with the unique id ServerQuery gets this fixed nickname, whatever the snapshot
    // holds.
    rows.set("client_nickname", client.uniqueId == "ServerQuery" ? std::string("ServerQuery Guest") : client.nickname);
    rows.set("client_lastconnected", std::to_string(client.lastConnected));
    rows.set("client_totalconnections", std::to_string(client.totalConnections));
    // dbInsertClientsBulkMapping reads this column back to pair the snapshot id with the new
    // client_id.
    rows.set("org_client_id", std::to_string(client.clientDbId));
    rows.append();
    return true;
  });
}

ResultCode dbInsertClientsBulkMapping(uint64_t serverId, DeployIdMap& clientIds) {
  return readMapping("client_insert_bulk_mapping.sql", "org_client_id", "client_id", serverId, clientIds);
}

ResultCode dbInsertClientPropertiesBulk(uint64_t serverId, const DeployIdMap& clientIds,
                                        const std::vector<DeployPropertyRow>& properties) {
  // No copies are needed here, since the check only looks up the owner and leaves the row
  // unchanged.
  for (const DeployPropertyRow& property : properties) {
    if (mapped(clientIds, property.ownerId) == 0) return ERROR_invalid_clientid;
  }
  return dbInsertClientPropertiesBulk(serverId, clientIds, sourceOf(properties));
}

ResultCode dbInsertClientPropertiesBulk(uint64_t serverId, const DeployIdMap& clientIds,
                                        const DeployRowSource<DeployPropertyRow>& properties) {
  return insertPropertiesBulk("client_properties_bulk_insert.sql", "client_id", serverId, properties,
                              [&](DeployPropertyRow& property, uint64_t& clientId) -> ResultCode {
                                // Only the owner is translated; ident and value are stored as they
                                // came.
                                clientId = mapped(clientIds, property.ownerId);
                                return clientId == 0 ? ERROR_invalid_clientid : ERROR_ok;
                              });
}
