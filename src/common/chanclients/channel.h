#pragma once
// One channel of a virtual server: a set of channel properties and the
// container of its subchannels. It knows the clients inside it, the clients
// subscribed to it and when its subtree last became empty. Its line for the
// channel list is written from its properties when asked for: a server holds
// channels by the hundred thousand, and a ready-made line (some 700 bytes)
// took more memory than all the channel's properties.
//
// ChanClients owns every channel; containers and clients only point at them.
// Threads: no lock of its own; callers hold the virtual server's lock.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/chanclients/channel_container.h"
#include "common/ids/result_code.h"
#include "common/variables/variables.h"

class Client;
class CommandBuilder;
class TreeStorage;

class Channel : public Variables, public ChannelContainer {
 public:
  // Not linked anywhere yet: the parent's addSubchannel does that.
  Channel(TreeStorage& storage, uint64_t serverId, uint64_t channelId, ChannelContainer* parent,
          const Variables& properties);
  // The same taking over the set (a tree built from stored channels copies
  // none of them).
  Channel(TreeStorage& storage, uint64_t serverId, uint64_t channelId, ChannelContainer* parent,
          Variables&& properties);
  ~Channel() override;

  // Applies the permanence rule, then the container's checks.
  ResultCode checkSubchannel(const Channel* channel) const override;

  // `text` is the stored form of a password.
  bool checkPassword(const std::string& text) const;

  bool isSubscribed(uint16_t clientId) const;
  ResultCode subscribeClient(Client* client);
  ResultCode unsubscribeClient(uint16_t clientId);
  ResultCode addClient(Client* client);
  // The client stays subscribed.
  ResultCode removeClient(uint16_t clientId);

  // Memory only: the move stores the new parent first with storeParent.
  void setParentContainer(ChannelContainer* newParent);
  ResultCode storeParent(uint64_t parentId);
  Channel* getParentChannel() const;

  std::string getClientListEntries() const;
  // The escaped names of the parent channels, each followed by "/".
  std::string getPath() const;
  uint32_t getDepth() const;
  void getClientIDs(std::vector<uint16_t>& ids) const;
  void getSubscriberIDs(std::vector<uint16_t>& ids) const;

  // Writes the channel's property rows: its own values, or `values` meant to
  // become its values (stored before they are applied).
  ResultCode saveProperties();
  ResultCode storeProperties(const Variables& values);
  // Writes the property rows with `order` as channel_order (the change of a
  // sibling, stored before the tree changes).
  ResultCode storeOrder(uint64_t order);

  uint32_t getClientCountRecursive() const;
  // No client in the channel or below it; `ignored` (may be null) is a
  // direct subchannel skipped with its subtree.
  bool isFamilyEmpty(const Channel* ignored) const;
  uint32_t getFamilyClientCount() const;
  bool isClientInTree(uint16_t clientId) const;
  bool isClientInFamily(uint16_t clientId) const;

  // The channel's line of the channel list: cid, cpid and the listed
  // properties, appended to `line` or returned.
  void appendListEntry(CommandBuilder& line) const;
  std::string getListEntry() const;

  // Validates a whole channel property set (own or an edit's working copy);
  // `failed` (when given) is set to the property a refusal is about.
  static ResultCode checkChangedVariables(const Variables& properties, uint64_t* failed = nullptr);
  // The value rules a channel's creation, its edits and a snapshot deploy
  // apply to what they are given, beyond checkChangedVariables (which a
  // start applies too, so what is stored loads as it was):
  // channel_banner_mode at most 2, channel_codec_latency_factor at least 1 and
  // channel_security_salt (which only the server sets) at most 255 bytes,
  // else ERROR_invalid_parameter as an edit answers.
  // The whole set is checked; the defaults pass.
  static ResultCode checkValueRules(const Variables& properties, uint64_t* failed = nullptr);
  // The permanence rule of a channel under a parent channel: a semi-permanent
  // parent takes no permanent child, a temporary one neither a permanent nor
  // a semi-permanent child (ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel); the root takes any.
  static ResultCode checkPermanence(bool parentPermanent, bool parentSemi, bool childPermanent, bool childSemi);
  // Neither permanent, semi-permanent nor default, with a delete delay.
  bool hasDeleteDelay() const;
  // Cleans the name, description and topic after a change.
  void normalizeName();

  uint64_t getChannelID() const { return m_ChannelID; }
  uint64_t getServerID() const { return m_ServerID; }
  bool hasClients() const { return !m_ChannelClientList.empty(); }
  const std::map<uint16_t, Client*>& getClients() const { return m_ChannelClientList; }
  Channel* getPrevSibling() const { return m_pPrevSibling; }
  Channel* getNextSibling() const { return m_pNextSibling; }

  // Monotonic ms when the subtree last became empty; 0 while in use.
  uint64_t m_emptySince;

 private:
  friend class ChannelContainer;
  friend class Client;

  // Memory only: a new `channel_order` after a sibling moved (the list line
  // follows; the row was stored before).
  void takeOrder(uint64_t order);

  TreeStorage& m_Storage;
  uint64_t m_ServerID;
  uint64_t m_ChannelID;
  Channel* m_pPrevSibling = nullptr;
  Channel* m_pNextSibling = nullptr;
  std::map<uint16_t, Client*> m_ChannelClientList;
  std::map<uint16_t, Client*> m_SubscriberList;
};

// Cleans the name, description and topic of a channel property set where
// they are marked changed.
void normalizeChannelTexts(Variables& properties);

// A new random (version 4) UUID in canonical lower-case text form.
std::string generateUuidString();
