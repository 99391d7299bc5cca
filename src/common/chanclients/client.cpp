/*
 * Ties a connected client to its stored record. The constructor finds or creates that record, and
 * the later writes all go under the database id it assigned. Methods that count something change
 * the values in memory first and then write to storage; the store methods write what the caller
 * passes and leave memory alone. Links to channels and to muted or muting clients are raw pointers
 * kept on both sides, so the destructor has to take this client out of each of them.
 */
#include "common/chanclients/client.h"

#include "common/chanclients/channel.h"
#include "common/chanclients/client_type.h"
#include "common/chanclients/tree_clock.h"
#include "common/chanclients/tree_storage.h"
#include "common/ids/error_codes.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/display_text.h"
#include "common/text/utf8.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "log/log.h"

using namespace client_prop;

namespace {
constexpr const char* kChannel = "Client";
constexpr uint64_t kInstanceServerId = 0;  // where instance-wide ServerQuery accounts live
}  // namespace

// Joining the channel is the last step, so a client whose `error` comes back nonzero was not
// entered in one. m_connectedAt copies m_lastActivity, which works only while m_lastActivity is
// declared before it in the class. A ServerQuery client unknown to this server is looked up among
// the instance-wide accounts before a new record is made.
Client::Client(TreeStorage& storage, uint64_t serverId, uint16_t clientId, Channel* channel,
               const Variables& properties, ResultCode& error)
    : Variables(properties),
      m_lastActivity(steadyNowMs()),
      m_connectedAt(m_lastActivity),
      m_Storage(storage),
      m_ClientID(clientId),
      m_ServerID(serverId) {
  std::string uniqueId = getVariableAsString(client_unique_identifier);
  bool queryClient = clientTypeOf(*this) == ClientType::Query;
  StoredClient record;
  error = m_Storage.getClientByUid(serverId, uniqueId, record);
  if (error == ERROR_database_empty_result_set && queryClient) {
    error = m_Storage.getClientByUid(kInstanceServerId, uniqueId, record);
  }
  if (error != ERROR_ok && error != ERROR_database_empty_result_set) return;

  if (error == ERROR_ok) {
    setVariableAsUInt64(client_month_bytes_uploaded, record.monthUpload);
    setVariableAsUInt64(client_total_bytes_uploaded, record.totalUpload);
    setVariableAsUInt64(client_month_bytes_downloaded, record.monthDownload);
    setVariableAsUInt64(client_total_bytes_downloaded, record.totalDownload);
    setVariableAsUInt64(client_lastconnected, record.lastConnected);
    setVariableAsUInt64(client_totalconnections, record.totalConnections);
    setVariableAsUInt64(client_database_id, record.clientDbId);
    // Has to be set before loadProperties and saveNickname, which use it as their key.
    m_ClientDBID = record.clientDbId;
    m_lastIP = record.lastIp;
    // Stored properties are read under this server even for an
    // instance-wide account.
    error = loadProperties();
    // An identity without property rows may still log in; other errors end the construction.
    if (error != ERROR_ok && error != ERROR_database_empty_result_set) return;
    // Only a voice client's new name replaces the stored one. An update that modifies no row does
    // not stop the login.
    if (!queryClient && getVariableAsString(client_nickname) != record.nickname) {
      error = saveNickname();
      if (error != ERROR_ok && error != ERROR_database_no_modifications) return;
    }
  } else {
    uint64_t now = static_cast<uint64_t>(treeWallSeconds());
    setVariableAsUInt64(client_created, now);
    setVariableAsUInt64(client_lastconnected, now);
    error = createInDatabase();
    if (error != ERROR_ok) return;
  }
  if (channel) {
    ResultCode joined = channel->addClient(this);
    KL3_ASSERT(joined == ERROR_ok, kChannel, "");
  }
  // Wipes a tolerated code left by loadProperties or saveNickname, which the creator would
  // otherwise take for a failure.
  error = ERROR_ok;
}

// Edits the subscriber lists directly, because channelUnsubscribe would erase from m_subscriptions
// while the loop walks it. Each mute loop erases only from the opposite set of the other client,
// so its own iterator stays valid.
Client::~Client() {
  for (auto& [id, channel] : m_subscriptions) channel->m_SubscriberList.erase(m_ClientID);
  m_subscriptions.clear();
  if (m_pChannel) {
    ResultCode error = m_pChannel->removeClient(m_ClientID);
    KL3_ASSERT(error == ERROR_ok, kChannel, "");
  }
  for (auto iter = m_clientMuteSet.begin(); iter != m_clientMuteSet.end(); ++iter) {
    auto iter_mutedby = iter->second->m_clientMutedBySet.find(m_ClientID);
    KL3_ASSERT(iter_mutedby != iter->second->m_clientMutedBySet.end(), kChannel, "");
    iter->second->m_clientMutedBySet.erase(iter_mutedby);
  }
  for (auto iter = m_clientMutedBySet.begin(); iter != m_clientMutedBySet.end(); ++iter) {
    auto iter_muted = iter->second->m_clientMuteSet.find(m_ClientID);
    KL3_ASSERT(iter_muted != iter->second->m_clientMuteSet.end(), kChannel, "");
    iter->second->m_clientMuteSet.erase(iter_muted);
  }
  if (m_pTransmission) m_pTransmission->releaseClient(m_ClientID);
}

void Client::channelSubscribe(Channel* channel) {
  if (!m_subscriptions.emplace(channel->getChannelID(), channel).second) {
    logMessage("channelSubscribe() Already subscribed to the channel", LOG_ERROR, kChannel, m_ServerID);
  }
}

void Client::channelUnsubscribe(uint64_t channelId) {
  if (m_subscriptions.erase(channelId) == 0) {
    logMessage("channelUnsubscribe(" + std::to_string(channelId) + ") Could not find channel in subscription list",
               LOG_ERROR, kChannel, m_ServerID);
  }
}

// Undoes one mute on both sides; an id that is not muted is ignored. The other client's set goes
// first because it is reached through `iter`, which the last erase invalidates.
void Client::removeMutedClient(uint16_t clientId) {
  auto iter = m_clientMuteSet.find(clientId);
  if (iter == m_clientMuteSet.end()) return;
  auto iter_mutedby = iter->second->m_clientMutedBySet.find(m_ClientID);
  KL3_ASSERT(iter_mutedby != iter->second->m_clientMutedBySet.end(), kChannel, "");
  iter->second->m_clientMutedBySet.erase(iter_mutedby);
  m_clientMuteSet.erase(iter);
}

void Client::getMutedByList(std::vector<uint16_t>& ids) const {
  for (const auto& entry : m_clientMutedBySet) ids.push_back(entry.first);
}

// The line is a snapshot: after a property change getListEntry returns the old text until this
// runs again.
void Client::updateListEntry() {
  CommandBuilder line;
  line.addUShort("clid", m_ClientID);
  line.addToken(toParameterString(0x22, false));
  m_listEntry = line.str();
}

// Callers pass their own __LINE__, so the log points at the method called too early and not at
// this helper.
void Client::requireDatabaseId(int line) const {
  if (m_ClientDBID == 0) logAssertionFailure("m_ClientDBID.is_assigned()", __FILE__, line, "", kChannel);
}

// m_ClientDBID is assigned only after the properties are stored, which is why storage gets newId
// directly here. If that write fails, the new row is deleted again and the client keeps id 0; a
// row already gone counts as deleted. The caller gets the error of the save, even when the
// deletion fails too.
ResultCode Client::createInDatabase() {
  uint64_t newId = 0;
  ResultCode error = m_Storage.insertClient(m_ServerID, newId, getVariableAsString(client_unique_identifier),
                                            getVariableAsString(client_nickname));
  if (error != ERROR_ok) return error;
  ResultCode saved = m_Storage.saveProperties(PropertyOwner::client, *this, newId, m_ServerID);
  if (saved == ERROR_ok) {
    m_ClientDBID = newId;
    setVariableAsUInt64(client_database_id, newId);
    return ERROR_ok;
  }
  ResultCode deleted = m_Storage.deleteClient(m_ServerID, newId);
  if (deleted != ERROR_ok && deleted != ERROR_database_no_modifications) {
    // A login path: the server keeps running and the caller sees the error.
    logMessage("unable to delete client after failed save (client database id " + std::to_string(newId) + ", error " +
                   std::to_string(deleted.code()) + ")",
               LOG_ERROR, kChannel, m_ServerID);
  }
  return saved;
}

ResultCode Client::loadProperties() {
  requireDatabaseId(__LINE__);
  return m_Storage.loadProperties(PropertyOwner::client, *this, m_ClientDBID, m_ServerID);
}

ResultCode Client::saveProperties() { return storeProperties(*this); }

ResultCode Client::storeProperties(const Variables& values) {
  requireDatabaseId(__LINE__);
  return m_Storage.saveProperties(PropertyOwner::client, values, m_ClientDBID, m_ServerID);
}

// The values in memory change before the write and are not rolled back on an error. m_lastIP is
// not updated, so getLastIP still gives the address from the record read at construction.
ResultCode Client::updateLastConnected(const std::string& address) {
  requireDatabaseId(__LINE__);
  setVariableAsUInt64(client_totalconnections, getVariableAsUInt64(client_totalconnections) + 1);
  uint64_t now = static_cast<uint64_t>(treeWallSeconds());
  setVariableAsUInt64(client_lastconnected, now);
  return m_Storage.updateClientStats(m_ServerID, m_ClientDBID, now, address);
}

// Takes increments, not running sums, and passes the same increments to storage. With 1000 bytes
// uploaded this month and 5000 in total, an `uploaded` of 200 gives 1200 and 5200 in memory, while
// storage receives 200. The sums in memory stay raised when the write fails.
ResultCode Client::addTransferredBytes(uint64_t uploaded, uint64_t downloaded) {
  requireDatabaseId(__LINE__);
  auto add = [this](uint64_t index, uint64_t amount) {
    setVariableAsUInt64(index, getVariableAsUInt64(index) + amount);
  };
  add(client_month_bytes_downloaded, downloaded);
  add(client_total_bytes_downloaded, downloaded);
  add(client_month_bytes_uploaded, uploaded);
  add(client_total_bytes_uploaded, uploaded);
  return m_Storage.updateClientTrafficStats(m_ServerID, m_ClientDBID, uploaded, downloaded);
}

ResultCode Client::saveNickname() { return storeNickname(getVariableAsString(client_nickname)); }

ResultCode Client::storeNickname(const std::string& nickname) {
  requireDatabaseId(__LINE__);
  return m_Storage.updateClientName(m_ServerID, m_ClientDBID, nickname);
}

// Stops at the first refusal, so `failed` names one property; it is left untouched when everything
// passes. Both limits are inclusive: a changed nickname of length 3 or 30 passes, one of length 2
// or 31 gives ERROR_invalid_parameter_size.
ResultCode Client::checkChangedVariables(const Variables& p, uint64_t* failed) {
  const auto refuse = [failed](uint32_t error, uint64_t index) {
    if (failed != nullptr) *failed = index;
    return error;
  };
  struct Limit {
    uint64_t index;
    size_t min;
    size_t max;
  };
  static constexpr Limit kLimits[] = {
      {client_nickname, 3, 30},         {client_nickname_phonetic, 0, 30}, {client_away_message, 0, 80},
      {client_talk_request_msg, 0, 50}, {client_description, 0, 200},
  };
  for (const Limit& limit : kLimits) {
    bool changed = p.isVariableChanged(limit.index);
    // The nickname is only counted when it changed; the other texts always,
    // so malformed UTF-8 in them is refused even when unchanged.
    if (limit.index == client_nickname && !changed) continue;
    std::string scratch;
    std::string_view text = p.getVariableAsStringView(limit.index, scratch);
    std::error_code ec;
    size_t length = strings::utf8_length(text.data(), text.size(), ec);
    if (ec) return refuse(ERROR_convert_error, limit.index);
    // Length matters only for changed texts, so an overlong description already in place does not
    // block an edit of something else.
    if (changed && (length < limit.min || length > limit.max)) return refuse(ERROR_invalid_parameter_size, limit.index);
  }
  for (uint64_t index : {client_unique_identifier, client_flag_talking, client_input_deactivated}) {
    if (p.isVariableChanged(index)) return refuse(ERROR_invalid_parameter, index);
  }
  return ERROR_ok;
}

// Has to run before checkChangedVariables if the length limits are to see the trimmed nickname.
// The away message and the description are processed on every call, changed or not.
void Client::normalizeNickname() {
  if (isVariableChanged(client_nickname)) {
    std::string nickname = getVariableAsString(client_nickname);
    // Malformed UTF-8 is left for checkChangedVariables, which refuses it
    // (ERROR_convert_error).
    checkDisplayText(nickname).ignore();
    trimDisplayText(nickname).ignore();
    setTextVariable(client_nickname, nickname);
  }
  validateUtf8Variable(client_away_message, true);
  validateUtf8Variable(client_description, true);
}
