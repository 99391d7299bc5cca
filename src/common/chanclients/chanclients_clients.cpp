// The client side of ChanClients: the registry of online clients, client
// ids, nicknames, client moves and the empty-channel bookkeeping.

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client_type.h"
#include "common/chanclients/tree_clock.h"
#include "common/ids/error_codes.h"
#include "common/time/steady_clock.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "ChanClients";
// Nanoseconds, to match m_deadSince: 300 s are 300000000000 ns, which needs a 64-bit value.
constexpr uint64_t kClientIdHoldBackNs = 300ull * 1000000000ull;
// The ids 1 to 65535; 0 is left out because it reports failure.
constexpr size_t kClientIdSpace = 65535;
const std::string kGuestUniqueId = "ServerQuery";
const std::string kGuestNickname = "ServerQuery Guest";
}  // namespace

// Returns 0 with error set when the client is refused. The registry, the nickname list and the id
// cache are filled only after the Client was built without error. The id is drawn before the
// channel is checked, so a refused client can leave a gap in the sequence.
uint16_t ChanClients::addClient(uint64_t channelId, const Variables& properties, ResultCode& error) {
  std::string nickname = properties.getVariableAsString(client_prop::client_nickname);
  if (m_NicknameList.count(nickname)) {
    error = ERROR_nickname_is_already_in_use;
    return 0;
  }
  uint16_t id = getNextClientID();
  if (id == 0) {
    error = ERROR_max_clients_protocol_limit_reached;
    return 0;
  }
  Channel* channel = getChannel(channelId);
  if (!channel) {
    error = ERROR_invalid_channelid;
    return 0;
  }
  auto client = std::make_unique<Client>(m_Storage, m_ServerID, id, channel, properties, error);
  if (error != ERROR_ok) return 0;
  Client* raw = client.get();
  ClientListEntry& entry = m_ClientList[id];
  entry.m_pClient = std::move(client);
  entry.m_deadSince = 0;
  entry.m_uniqueID = properties.getVariableAsString(client_prop::client_unique_identifier);
  m_NicknameList[nickname] = id;
  m_clientIDCache.addOnlineClient(raw);
  markChannelUsed(channel);
  error = ERROR_ok;
  return id;
}

ResultCode ChanClients::editClient(uint16_t clientId, const Variables& changes) {
  using namespace client_prop;
  ResultCode error = Client::checkChangedVariables(changes);
  if (error != ERROR_ok) return error;
  Client* client = getClient(clientId);
  if (!client) return ERROR_invalid_clientid;
  // These properties can't be edited, and one of them among the changes refuses the whole edit
  // before anything is written.
  for (uint64_t index : {client_key_offset, client_type, client_default_channel, client_default_channel_password,
                         client_last_var_request, client_unique_identifier}) {
    if (changes.isVariableChanged(index)) return ERROR_invalid_parameter;
  }
  const bool renamed = changes.isVariableChanged(client_nickname);
  const std::string newNickname = renamed ? changes.getVariableAsString(client_nickname) : std::string();
  if (renamed && m_NicknameList.count(newNickname)) return ERROR_nickname_is_already_in_use;
  // Stored before memory changes: a refused write leaves the client as it
  // was (the caller's transaction takes back what was written). A voice
  // client's name row may lag; its property rows may not.
  if (renamed) {
    error = client->storeNickname(newNickname);
    // For a voice client a failed name write is passed over and the rename goes on; for other
    // types it ends the edit. A write that modified nothing is accepted for both.
    if (error != ERROR_ok && error != ERROR_database_no_modifications && clientTypeOf(*client) != ClientType::Voice)
      return error;
  }
  bool persisted = false;
  // One changed property with flag bit 0x1 is enough to store the set; without one, the edit stays
  // in memory.
  for (uint64_t i = 0; i < changes.itemCount() && !persisted; ++i) {
    persisted = changes.isVariableChanged(i) && (changes.prototype().defaults()[i].flags & 0x1);
  }
  if (persisted) {
    const Variables& current = *client;
    Variables stored(current);
    stored.applyChanges(changes);
    if ((error = client->storeProperties(stored)) != ERROR_ok) return error;
  }
  if (renamed) {
    // The old nickname is still in the client here and is needed as the key. Once it is
    // overwritten below, the old list entry could no longer be found and the name would stay
    // taken.
    if (m_NicknameList.erase(client->getVariableAsString(client_nickname)) == 0) {
      logMessage("editClient() couldn't find old nickname in list", LOG_ERROR, kChannel, m_ServerID);
    }
    client->setTextVariable(client_nickname, newNickname);
    m_NicknameList[newNickname] = clientId;
    m_clientIDCache.updateOnlineClient(client);
  }
  client->applyChanges(changes);
  client->updateListEntry();
  return ERROR_ok;
}

// Destroys the client but keeps its list entry as a dead one, which is what holds the id back
// until getNextClientID prunes it.
void ChanClients::delClient(uint16_t clientId) {
  auto i = m_ClientList.find(clientId);
  if (i == m_ClientList.end()) {
    logMessage("delClient() client does not exist", LOG_ERROR, kChannel, m_ServerID);
    return;
  }
  KL3_ASSERT(i->second.m_pClient != 0, kChannel, "");
  Client* client = i->second.m_pClient.get();
  Channel* channel = client->getChannel();
  if (!channel || getChannel(channel->getChannelID()) != channel) {
    logMessage("delClient() Unknown channel the client claims to be in", LOG_ERROR, kChannel, m_ServerID);
    return;
  }
  if (m_NicknameList.erase(client->getVariableAsString(client_prop::client_nickname)) == 0) {
    logMessage("delClient() client name not in name list", LOG_ERROR, kChannel, m_ServerID);
  }
  // The client goes before markChannelEmpty is called, which does nothing while someone is still
  // in the channel's family. Its nickname and channel were read above for the same reason: the
  // object is gone from here on.
  i->second.m_pClient.reset();
  m_clientIDCache.removeOnlineClient(clientId);
  markChannelEmpty(channel);
  // The death time, the counter and the queue must change together: getClientCount subtracts the
  // counter, and getNextClientID expects each queued id to have a dead entry.
  i->second.m_deadSince = treeMonotonicNs();
  ++m_numberOfDeadClientsInClientList;
  m_deadClientOrder.push_back(clientId);
}

// Gives null both for an unknown id and for a dead entry that only holds its id back.
Client* ChanClients::getClient(uint16_t clientId) const {
  auto it = m_ClientList.find(clientId);
  return it == m_ClientList.end() ? nullptr : it->second.m_pClient.get();
}

void ChanClients::getClientIDsByDatabaseID(uint64_t databaseId, std::vector<uint16_t>& ids) const {
  auto range = m_clientIDCache.databaseIDs().equal_range(databaseId);
  for (auto it = range.first; it != range.second; ++it) {
    // The cache also has entries without an online client; their clientID is 0 and they are
    // skipped.
    if (it->second->clientID != 0) ids.push_back(it->second->clientID);
  }
}

void ChanClients::getClientIDsByUniqueID(const std::string& uniqueId, std::vector<uint16_t>& ids) const {
  auto range = m_clientIDCache.uniqueIDs().equal_range(uniqueId);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->clientID != 0) ids.push_back(it->second->clientID);
  }
}

// Only the guest identity gets further than the cache. For it a temporary Client with id 0 and no
// channel is built to obtain the database id; it never enters the registry and is destroyed on
// return. The result is 0 when that fails.
uint64_t ChanClients::getQueryClientDatabaseID(const std::string& uniqueId) {
  uint64_t known = m_clientIDCache.getDatabaseIDByUniqueID(uniqueId);
  if (known != 0 || uniqueId != kGuestUniqueId) return known;
  Variables properties(clientPropertyPrototype());
  setClientType(properties, ClientType::Query);
  properties.setTextVariable(client_prop::client_nickname, kGuestNickname);
  properties.setTextVariable(client_prop::client_unique_identifier, kGuestUniqueId);
  ResultCode error = ERROR_ok;
  Client probe(m_Storage, m_ServerID, 0, nullptr, properties, error);
  return error == ERROR_ok ? probe.getDatabaseID() : 0;
}

bool ChanClients::isNicknameInUse(const std::string& nickname) const { return m_NicknameList.count(nickname) != 0; }

ResultCode ChanClients::checkClientMove(uint16_t clientId, uint64_t targetId, bool ignoreLimits) const {
  using namespace channel_prop;
  Client* client = getClient(clientId);
  if (!client) return ERROR_invalid_clientid;
  Channel* target = getChannel(targetId);
  if (!target) return ERROR_invalid_channelid;
  Channel* current = client->getChannel();
  if (!current || getChannel(current->getChannelID()) != current) return ERROR_invalid_channelid;
  if (target == current) return ERROR_already_member_of_channel;
  if (ignoreLimits) return ERROR_ok;

  // The default channel is exempt from its own client limit, though not from the family limit
  // below. With a limit of 5, a channel holding 4 clients takes one more (5 < 5 is false), and one
  // holding 5 refuses (5 < 6).
  if (targetId != m_defaultChannelID && !target->getVariableAsBool(channel_flag_maxclients_unlimited) &&
      target->getVariableAsUInt(channel_maxclients) < target->getClients().size() + 1) {
    return ERROR_channel_maxclient_reached;
  }
  Channel* head = target;
  // Climbs to the nearest channel that sets a family limit of its own. When even the top-level
  // channel inherits, there is no limit to apply.
  while (head->getVariableAsBool(channel_flag_maxfamilyclients_inherited)) {
    head = head->getParentChannel();
    if (!head) return ERROR_ok;
  }
  if (head->getVariableAsBool(channel_flag_maxfamilyclients_unlimited)) return ERROR_ok;
  // A client already inside the family doesn't raise its count, so it may move between the
  // family's channels even when the family is full.
  if (head->getVariableAsUInt(channel_maxfamilyclients) < uint64_t{head->getFamilyClientCount()} + 1 &&
      !head->isClientInFamily(clientId)) {
    return ERROR_channel_maxfamily_reached;
  }
  return ERROR_ok;
}

// Checks that client and channels exist but not the client limits, which are left to
// checkClientMove. If a client moves from a channel to its parent, the channel is marked empty and
// the parent isn't, because its family still holds the client.
ResultCode ChanClients::moveClient(uint16_t clientId, uint64_t targetId) {
  Client* client = getClient(clientId);
  if (!client) return ERROR_invalid_clientid;
  Channel* target = getChannel(targetId);
  if (!target) return ERROR_invalid_channelid;
  Channel* current = client->getChannel();
  if (!current || getChannel(current->getChannelID()) != current) return ERROR_invalid_channelid;
  if (target == current) return ERROR_already_member_of_channel;
  ResultCode error = current->removeClient(clientId);
  KL3_ASSERT(error == ERROR_ok, kChannel, "");
  error = target->addClient(client);
  KL3_ASSERT(error == ERROR_ok, kChannel, "");
  markChannelUsed(target);
  markChannelEmpty(current);
  return ERROR_ok;
}

uint64_t ChanClients::getClientCount() const {
  KL3_ASSERT(m_ClientList.size() >= m_numberOfDeadClientsInClientList, kChannel, "");
  return m_ClientList.size() - m_numberOfDeadClientsInClientList;
}

// Frees the ids whose hold has run out, then gives the next free one, or 0 when live and held-back
// entries fill the id space. The id isn't reserved until addClient enters it in the list.
uint16_t ChanClients::getNextClientID() {
  uint64_t now = treeMonotonicNs();
  while (!m_deadClientOrder.empty()) {
    auto it = m_ClientList.find(m_deadClientOrder.front());
    KL3_ASSERT(it != m_ClientList.end() && !it->second.m_pClient, kChannel, "dead client list out of step");
    // The queue is ordered by death time, so the first entry still on hold ends the pruning. A
    // client that left at second 100 holds its id until second 400.
    if (it->second.m_deadSince + kClientIdHoldBackNs > now) break;
    m_deadClientOrder.pop_front();
    --m_numberOfDeadClientsInClientList;
    uint16_t recycled = it->first;
    m_ClientList.erase(it);
    // Live clients may keep hints under the recycled id; these are dropped so they aren't applied
    // to the id's next owner.
    for (auto& live : m_ClientList) {
      if (live.second.m_pClient) live.second.m_pClient->m_clientPermHints.erase(recycled);
    }
  }
  if (m_ClientList.size() >= kClientIdSpace) return 0;
  // The full check above leaves at least one id free, so the loop ends. The sequence goes from
  // 65535 to 1 and skips ids that are live or held back.
  do {
    m_iClientIDSeq = m_iClientIDSeq == 65535 ? 1 : static_cast<uint16_t>(m_iClientIDSeq + 1);
  } while (m_ClientList.count(m_iClientIDSeq));
  KL3_ASSERT(m_iClientIDSeq != 0, kChannel, "");
  return m_iClientIDSeq;
}

void ChanClients::getClientIDList(std::vector<uint16_t>& ids) const {
  for (const auto& [id, entry] : m_ClientList) {
    if (entry.m_pClient) ids.push_back(id);
  }
}

void ChanClients::getClientDatabaseIDs(std::set<uint64_t>& ids) const {
  for (const auto& [id, entry] : m_ClientList) {
    // Several clients can share a database id; the set keeps it once.
    if (entry.m_pClient) ids.insert(entry.m_pClient->getDatabaseID());
  }
}

void ChanClients::markChannelEmpty(Channel* channel, EmptyChannelMarking marking) {
  KL3_ASSERT(channel, kChannel, "");
  if (!channel->isFamilyEmpty(nullptr)) return;
  uint64_t now = steadyNowMs();
  if (marking.setTime) channel->m_emptySince = now;
  if (channel->hasDeleteDelay()) m_emptyDelayedChannels.insert(channel);
  if (!marking.walkUp) return;
  // Goes up until a parent still has someone in its family. With C inside B inside A and a client
  // left in A, emptying C marks C and B but not A. Parents take the current time even when setTime
  // is false.
  for (Channel *child = channel, *parent = channel->getParentChannel(); parent && parent->isFamilyEmpty(child);
       child = parent, parent = parent->getParentChannel()) {
    parent->m_emptySince = now;
    if (parent->hasDeleteDelay()) m_emptyDelayedChannels.insert(parent);
  }
}

// Accepts null. The parents are cleared without a check, because someone in the channel is also in
// the family of each parent.
void ChanClients::markChannelUsed(Channel* channel) {
  if (!channel) return;
  m_emptyDelayedChannels.erase(channel);
  channel->m_emptySince = 0;
  for (Channel* parent = channel->getParentChannel(); parent; parent = parent->getParentChannel()) {
    m_emptyDelayedChannels.erase(parent);
    parent->m_emptySince = 0;
  }
}
