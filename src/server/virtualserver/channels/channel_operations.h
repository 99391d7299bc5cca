#pragma once
// Channels: create, edit, delete, move, subscriptions, their gates and stored data of one virtual server.
//
// Owned by its VirtualServer, which outlives it. Holds no state of its own:
// the channel tree, the stored rows and the permission set it changes belong
// to the server, and all of it is guarded by the server's ServerLock. The
// operations that a command, the tick or another component start take the
// lock themselves (it nests); isChannelFamilyEmpty, the steps in "what the
// channel operations ask of the permissions and the store" and
// deleteChannelStorage expect the caller to hold it.
//
// Calls on the server: the shared helpers (client lookup, query replies,
// notifyEveryone, the permission manager), the permission resolution and
// hints, the channel-group membership, the client moves and kicks, the move
// and subscribe gates and the client updates.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/result_code.h"
#include "server/permissions/permission_item.h"
#include "server/virtualserver/virtualserver_kl3.h"

class ChanClients;
class Channel;
class Variables;

// How ChannelOperations::channelEdit takes an edit.
struct ChannelEditOptions {
  bool passwordPrehashed = false;  // a channel_password in it is client-hashed (a voice client's)
  bool passwordStored = false;     // ... or in its stored form already
  bool noEditNotify = false;       // no notifychanneledited to the clients
  bool allowIcon = false;          // channel_icon_id may change (the server's own edits)
};

class ChannelOperations {
 public:
  explicit ChannelOperations(VirtualServer& server) : m_Server(server) {}
  ChannelOperations(const ChannelOperations&) = delete;
  ChannelOperations& operator=(const ChannelOperations&) = delete;

  // --- channel operations (channel_*.cpp) -------------------------------------
  // Invoker 0 is the server: no permission checks, named "Server". Each
  // takes the lock, changes the tree and the stored rows, tells every client
  // and logs when virtualserver_log_channel is set. `parameters` is the
  // command's text; its channel properties are applied.
  // A new channel under `parentId` (0: top level). A ServerQuery creator is
  // answered `cid`; a creator of a temporary channel is moved into it, and
  // the move's code is returned.
  ResultCode channelCreate(uint64_t parentId, std::string_view parameters, uint16_t invokerId, bool passwordPrehashed,
                           uint64_t& channelId);
  ResultCode channelEdit(uint64_t channelId, std::string_view parameters, uint16_t invokerId,
                         ChannelEditOptions options);
  // Deletes the channel after its subchannels (deepest first); `force`
  // moves their clients to the default channel first. The channels deleted
  // before a failure stay deleted and are announced; the failure's code is
  // returned.
  ResultCode channelDelete(uint64_t channelId, uint16_t invokerId, bool force);
  // `order` is the sibling shown above the channel (0: first place).
  ResultCode channelMove(uint64_t channelId, uint64_t newParentId, uint64_t order, uint16_t invokerId);
  // Each listed channel in turn: a missing one or a refused one records its
  // code and the walk goes on; the last recorded code is returned.
  ResultCode channelSubscribe(uint16_t clientId, const std::vector<uint64_t>& channelIds);
  ResultCode channelSubscribeAll(uint16_t clientId);
  // A missing channel ends the walk with ERROR_invalid_channelid and nothing is announced; the
  // client's own channel stays subscribed.
  ResultCode channelUnsubscribe(uint16_t clientId, const std::vector<uint64_t>& channelIds);
  ResultCode channelUnsubscribeAll(uint16_t clientId);
  // No client sits in the channel or below it: neither a voice client of
  // the tree nor a ServerQuery session. Callers hold the lock.
  bool isChannelFamilyEmpty(const Channel& channel) REQUIRES(m_Server.serverMutex());

  // --- what the channel operations ask of the permissions and the store
  // The permissions a new channel is stored with: channel_needed_talk_power
  // becomes its i_client_needed_talk_power, and its needed modify and
  // delete powers become the creator's powers.
  std::vector<PermissionItem> newChannelPermissions(uint16_t creatorId, const Variables& properties)
      REQUIRES(m_Server.serverMutex());
  // A voice creator joins the default channel-admin group in the new
  // channel; false when that failed (or the creator is gone), so it is not
  // moved in.
  bool giveCreatorChannelAdmin(uint16_t creatorId, uint64_t channelId) REQUIRES(m_Server.serverMutex());
  // An edited channel_needed_talk_power becomes i_client_needed_talk_power.
  ResultCode initChannelNeededTalkPower(Channel& channel, const Variables& changes);
  // After an edit changed the needed talk power: clients inside that reach a
  // lowered value need no talk request, and talker status ends for all.
  void settleTalkersAfterEdit(const Channel& channel, int32_t oldTalkPower) REQUIRES(m_Server.serverMutex());
  // After a move the clients inside the moved subtree take the channel
  // group they now inherit; ERROR_invalid_clientid without an invoker. Failures are logged.
  ResultCode refreshMovedChannelGroups(uint16_t invokerId, uint64_t channelId);
  // A voice client shows the channel group it holds in its channel now
  // (after a move); nothing when it shows that one already.
  ResultCode showInheritedChannelGroup(uint16_t invokerId, uint16_t clientId);
  // What deleted channels leave once their rows are gone: permissions and
  // memberships in memory, file directories. Failures are logged; always 0.
  void deleteChannelStorage(const std::vector<uint64_t>& channelIds);

  // --- channel gates (channel_gates.cpp) --------------------------------------
  // Whether an acting client (0: the server) may create, edit or delete a
  // channel in that form: 0, a refusal naming the permission that refused, or ERROR_invalid_parameter for values no permission allows. The create gate
  // gives a new temporary channel the server's default delete delay.
  ResultCode canCreateChannel(uint16_t invokerId, uint64_t parentId, Variables& properties);
  ResultCode canEditChannel(uint16_t invokerId, const Channel& channel, const Variables& changes);
  ResultCode canDeleteChannel(uint16_t invokerId, const Channel& channel, bool force);
  // 0 when the client's i_channel_description_view_power in the channel reaches the channel's needed power, else
  // a refusal naming the needed power; ERROR_invalid_clientid for an unknown client. The server's override forwards
  // here.
  ResultCode canViewChannelDescription(uint16_t clientId, uint64_t channelId);
  // True when the default server group itself grants creating a channel
  // of some kind (a negated grant does not count).
  bool defaultGroupCanCreateChannels();

  // --- empty and silenced channels (channel_cleanup.cpp) ----------------------
  // Deletes the empty temporary channels around `channelId` (0: all) whose
  // delete delay is over; ERROR_invalid_channelid for an unknown channel.
  ResultCode removeEmptyChannel(uint64_t channelId);
  // The tick's sweep of emptied temporary channels: looks at no more than 50
  // of them per call, going on where the last call stopped, and deletes those
  // whose delete delay ran out by `nowMs` (monotonic milliseconds). Takes the
  // server lock only while it looks; each deletion takes it again.
  void removeExpiredEmptyChannels(uint64_t nowMs);
  // channel_forced_silence follows the number of clients in the channel.
  void updateForcedSilence(uint64_t channelId);
  // The line of an empty channel the server could not remove (nothing for
  // ERROR_ok); it goes with a later removal.
  void logRefusedRemoval(uint64_t channelId, ResultCode result);

 private:
  // --- how a channel change starts (channel_change_start.cpp) -----------------
  // An acting client (0: the server, named "Server") must be online: its
  // nickname goes to `invokerName` and its idle time restarts;
  // ERROR_invalid_clientid otherwise.
  ResultCode takeInvoker(uint16_t invokerId, std::string& invokerName) REQUIRES(m_Server.serverMutex());
  // Create and edit: the invoker as above, then the change set `changes`
  // read from the command's `parameters` (its parse error otherwise).
  ResultCode takeInvokerAndChanges(uint16_t invokerId, std::string_view parameters, std::string& invokerName,
                                   Variables& changes) REQUIRES(m_Server.serverMutex());
  // Delete and move: the tree (ERROR_server_got_an_invalid_status_for_this_operation while the server has none),
  // the invoker as above, then the channel (ERROR_invalid_channelid when the tree has none of that id).
  ResultCode takeInvokerAndChannel(uint16_t invokerId, uint64_t channelId, std::string& invokerName, ChanClients*& tree,
                                   const Channel*& channel) REQUIRES(m_Server.serverMutex());

  VirtualServer& m_Server;
};
