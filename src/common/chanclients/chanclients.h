#pragma once
// The channel tree and the online clients of one virtual server. It is the
// root container of the tree and owns every Channel and Client of the server.
// Channel operations change memory only, apart from the properties and the
// parent column the channel objects store themselves; inserting and deleting
// channel rows, permission checks and notifications belong to the virtual
// server. Channel operations return the ids whose list lines changed.
//
// Client ids are handed out rising through 1..65535 and wrapping to 1; an id
// is held back at least 300 s after its client left, so late packets can't
// reach a newcomer.
//
// Threads: no lock of its own; every caller holds the virtual server's lock
// while it uses this object or anything reached through it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/chanclients/channel.h"
#include "common/chanclients/channel_container.h"
#include "common/chanclients/client.h"
#include "common/chanclients/client_id_cache.h"
#include "common/ids/result_code.h"
#include "common/variables/variables.h"

class CommandBuilder;
class TreeStorage;

// One stored channel handed to the ChanClients constructor; the virtual
// server fills these from the host's channel creation parameters.
struct ChannelTreeEntry {
  uint64_t parentChannelId = 0;  // 0: top level
  uint64_t channelId = 0;        // 0: assign one
  Variables properties;
};

struct ChannelChangeResult {
  std::vector<uint64_t> affectedChannelIDs;  // empty on error
  ResultCode error;
};

// How ChanClients::markChannelEmpty marks a channel that may have become empty.
struct EmptyChannelMarking {
  bool setTime = true;  // the channel counts as empty from now
  bool walkUp = true;   // parents left empty with it are marked too
};

class ChanClients : public ChannelContainer {
 public:
  // The list must name every channel after its parent and after the sibling
  // its channel_order names. The tree takes over the entries' property sets.
  ChanClients(TreeStorage& storage, uint64_t serverId, std::vector<ChannelTreeEntry> channels, ResultCode& error);
  ~ChanClients() override;

  // ---- channels ----
  // Every change stores what it rewrites before the tree changes: the
  // channel's property rows (and those of a default channel that loses its
  // flag), its parent, the orders of the siblings below its old and new
  // place. Then `commit` (the caller's transaction, when it gives one) makes
  // them stay, and only then does the tree change. A refused write or commit
  // comes back as the error and leaves the tree as it was (the caller's
  // transaction takes back what was written).
  using CommitStored = std::function<ResultCode()>;
  ChannelChangeResult createChannel(uint64_t channelId, uint64_t parentId, const Variables& properties,
                                    const CommitStored& commit = {});
  ChannelChangeResult editChannel(uint64_t channelId, const Variables& changes, const CommitStored& commit = {});
  ChannelChangeResult deleteChannel(uint64_t channelId, const CommitStored& commit = {});
  ChannelChangeResult moveChannel(uint64_t channelId, uint64_t newParentId, uint64_t order,
                                  const CommitStored& commit = {});
  Channel* getChannel(uint64_t channelId) const;
  // Appends the channel's list line; with `nowMs`, " es=" and the seconds the
  // channel is empty. False (nothing appended) for an unknown id.
  bool appendChannelString(CommandBuilder& out, uint64_t channelId, uint64_t nowMs) const;
  void getChannelIDList(std::vector<uint64_t>& ids) const;
  // The channel's id and then its parents' ids up to the top level.
  void getChannelPathList(uint64_t channelId, std::vector<uint64_t>& ids) const;
  // "/<id>" or a path of escaped names separated by "/"; 0 when nothing matches.
  uint64_t findChannelByPath(const std::string& path) const;
  ResultCode createChannelDirectory(Channel* channel);
  uint64_t getDefaultChannelID() const { return m_defaultChannelID; }

  // ---- clients ----
  uint16_t addClient(uint64_t channelId, const Variables& properties, ResultCode& error);
  ResultCode editClient(uint16_t clientId, const Variables& changes);
  void delClient(uint16_t clientId);
  Client* getClient(uint16_t clientId) const;
  void getClientIDsByDatabaseID(uint64_t databaseId, std::vector<uint16_t>& ids) const;
  void getClientIDsByUniqueID(const std::string& uniqueId, std::vector<uint16_t>& ids) const;
  uint64_t getQueryClientDatabaseID(const std::string& uniqueId);
  bool isNicknameInUse(const std::string& nickname) const;
  ResultCode checkClientMove(uint16_t clientId, uint64_t targetId, bool ignoreLimits) const;
  ResultCode moveClient(uint16_t clientId, uint64_t targetId);
  uint64_t getClientCount() const;
  uint16_t getNextClientID();
  void getClientIDList(std::vector<uint16_t>& ids) const;
  void getClientDatabaseIDs(std::set<uint64_t>& ids) const;

  // Empty-channel bookkeeping read by the periodic removal of empty channels.
  // markChannelEmpty does nothing while someone is in the channel's family;
  // markChannelUsed clears the empty time of the channel and its parents.
  void markChannelEmpty(Channel* channel, EmptyChannelMarking marking = {});
  void markChannelUsed(Channel* channel);

  ClientIDCache& clientIDCache() { return m_clientIDCache; }

  // Temporary channels that became (or were created) empty and may be due
  // for deletion; the remover checks again. Ordered by pointer value.
  std::set<Channel*> m_emptyDelayedChannels;
  // Where the periodic removal resumes; null at first.
  Channel* m_emptyScanCursor = nullptr;

 private:
  struct ClientListEntry {
    std::unique_ptr<Client> m_pClient;  // null for a dead entry
    uint64_t m_deadSince = 0;           // monotonic ns; 0 while online
    std::string m_uniqueID;
  };

  ResultCode addChannelToTree(std::unique_ptr<Channel> channel);
  ChannelContainer* containerOf(uint64_t channelId) const;
  bool isDescendantOrSelf(const Channel* candidate, const Channel* ancestor) const;
  void clearDefaultFlag(Channel* previous);

  TreeStorage& m_Storage;
  uint64_t m_ServerID;
  uint64_t m_defaultChannelID = 0;
  uint16_t m_iClientIDSeq = 0;
  uint64_t m_numberOfDeadClientsInClientList = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Channel>> m_ChannelList;
  std::unordered_map<uint16_t, ClientListEntry> m_ClientList;
  // Dead entries in the order their clients left (monotonic time only
  // grows), so pruning looks at the oldest ones only.
  std::deque<uint16_t> m_deadClientOrder;
  std::map<std::string, uint16_t> m_NicknameList;
  ClientIDCache m_clientIDCache;
};
