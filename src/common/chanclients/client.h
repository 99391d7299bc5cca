#pragma once
// One client online on a virtual server: a voice client or a ServerQuery
// session that joined it. A set of client properties tied to the identity's
// stored record (found by client_unique_identifier): construction loads the
// record or creates it. It knows its channel and subscriptions, whom it has
// muted and who muted it, and its ready-made line for the client list.
//
// ChanClients owns every client; channels and other clients point at them.
// Threads: no lock of its own; callers hold the virtual server's lock.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/chanclients/sent_hint_flags.h"
#include "common/chanclients/sent_needed_permissions.h"
#include "common/ids/result_code.h"
#include "common/variables/variables.h"

class Channel;
class TransmissionReceiveBase;
class TreeStorage;

class Client : public Variables {
 public:
  // Looks the identity up (and creates it when new) and enters the client in
  // `channel` when one is given. When `error` is not 0 the object is not
  // usable and its creator destroys it.
  Client(TreeStorage& storage, uint64_t serverId, uint16_t clientId, Channel* channel, const Variables& properties,
         ResultCode& error);
  ~Client() override;

  uint16_t getClientID() const { return m_ClientID; }
  uint64_t getServerID() const { return m_ServerID; }
  uint64_t getDatabaseID() const { return m_ClientDBID; }
  Channel* getChannel() const { return m_pChannel; }
  const std::string& getLastIP() const { return m_lastIP; }
  const std::map<uint64_t, Channel*>& getSubscriptions() const { return m_subscriptions; }

  // Only Channel::subscribeClient and unsubscribeClient call these.
  void channelSubscribe(Channel* channel);
  void channelUnsubscribe(uint64_t channelId);

  void removeMutedClient(uint16_t clientId);
  void getMutedByList(std::vector<uint16_t>& ids) const;

  void updateListEntry();
  const std::string& getListEntry() const { return m_listEntry; }

  ResultCode createInDatabase();
  ResultCode loadProperties();
  // Writes the client's property rows: its own values, or `values` meant to
  // become its values (stored before they are applied).
  ResultCode saveProperties();
  ResultCode storeProperties(const Variables& values);
  ResultCode updateLastConnected(const std::string& address);
  ResultCode addTransferredBytes(uint64_t uploaded, uint64_t downloaded);
  ResultCode saveNickname();
  // The name row with `nickname` (stored before the client takes the name).
  ResultCode storeNickname(const std::string& nickname);

  // Validates a client property set (own or an edit's) before it is applied;
  // `failed` (when given) is set to the property a refusal is about.
  static ResultCode checkChangedVariables(const Variables& properties, uint64_t* failed = nullptr);
  // Cleans the nickname and free texts after a change.
  void normalizeNickname();

  // Monotonic ms of the last activity; the virtual server resets it.
  uint64_t m_lastActivity;
  // Monotonic ms when the client object was made: when it connected.
  const uint64_t m_connectedAt;
  // Set by the virtual server at login; told when the client id is gone.
  TransmissionReceiveBase* m_pTransmission = nullptr;
  // The ServerQuery transport's socket id of the session; 0 for voice.
  uint64_t m_clientSocketID = 0;
  // Both sides are entered together (VirtualServerBase::clientMute).
  std::map<uint16_t, Client*> m_clientMuteSet;
  std::map<uint16_t, Client*> m_clientMutedBySet;
  // base64 of SHA-1 over the login "hwid" (or the unique id when empty).
  std::string m_hwidHash;
  // Unique ids of the clients this one sent a private text message to while
  // connected: they may always answer it.
  std::set<std::string> m_privateChatPartners;
  // Permission-hint flags last sent to this client, per client and channel
  // (one bit per id for the value most share).
  SentHintFlags<uint16_t> m_clientPermHints;
  SentHintFlags<uint64_t> m_channelPermHints;
  // Needed-permission values last sent to this client.
  SentNeededPermissions m_sentNeededPermissions;

 private:
  friend class Channel;

  void requireDatabaseId(int line) const;

  TreeStorage& m_Storage;
  uint16_t m_ClientID;
  uint64_t m_ServerID;
  Channel* m_pChannel = nullptr;
  std::map<uint64_t, Channel*> m_subscriptions;
  std::string m_listEntry;
  uint64_t m_ClientDBID = 0;  // 0: not assigned
  std::string m_lastIP;
};
