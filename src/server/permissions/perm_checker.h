#pragma once
// The acting party of a permission question: a voice client of the tree, the
// server itself (unrestricted), a client known only by its database id (a
// ServerQuery login without a channel) or a server group whose own settings
// are the acting values. Answers "what is my value of P" and "may I do this
// to that channel or client" through the server's permission manager.
//
// A checker is built for one question or one batch and never stored. It
// holds references only and is used under the virtual server's ServerLock,
// like the manager and the channel tree it reads.

#include <cstdint>
#include <optional>

#include "server/permissions/permission_manager.h"

class ChanClients;
class Channel;
class Client;

class PermChecker {
 public:
  enum Kind : int32_t {
    kClient = 0,        // a voice client given by its Client object
    kUnrestricted = 1,  // the server: comparisons pass, own values read as 0
    kDatabaseId = 2,    // a client database id without a channel
    kServerGroup = 3,   // a server group's own settings
  };

  static PermChecker forClient(const Client& client, PermissionManager& manager, ChanClients& tree);
  static PermChecker unrestricted(PermissionManager& manager, ChanClients& tree);
  // `clientId` only recognises the acting client as a target (0: none).
  static PermChecker forDatabaseId(uint64_t databaseId, uint16_t clientId, PermissionManager& manager,
                                   ChanClients& tree);
  static PermChecker forServerGroup(uint64_t serverGroupId, PermissionManager& manager, ChanClients& tree);

  Kind kind() const { return m_kind; }

  // --- values ---------------------------------------------------------------
  int32_t getPermission(uint32_t permissionId);
  int32_t getPermissionInChannel(uint64_t channelId, uint32_t permissionId);
  // A permission of another client database id in a channel (0: none).
  int32_t getTargetPermission(uint64_t databaseId, uint64_t channelId, uint32_t permissionId);

  // --- group membership -------------------------------------------------------
  bool canAddToServerGroup(uint64_t targetDatabaseId, uint64_t serverGroupId);
  bool canRemoveFromServerGroup(uint64_t targetDatabaseId, uint64_t serverGroupId);

  // --- channels (a missing channel is always false) ---------------------------
  bool canJoinChannel(const Channel* channel);
  bool canModifyChannel(uint64_t channelId);
  bool canDeleteChannel(const Channel* channel, bool forced);
  bool canSubscribeChannel(const Channel* channel);
  bool canViewChannelDescription(const Channel* channel);
  bool canUploadFile(const Channel* channel);
  bool canDownloadFile(const Channel* channel);
  bool canDeleteFile(const Channel* channel);
  bool canRenameFile(const Channel* channel);
  bool canBrowseFiles(const Channel* channel);
  bool canCreateDirectory(const Channel* channel);
  bool canModifyChannelPermissions(const Channel* channel);

  // --- clients (a missing target is always false) -----------------------------
  bool canMoveClient(const Client* target);
  bool canKickFromServer(const Client* target);
  bool canKickFromChannel(const Client* target);
  bool canBan(const Client* target);
  bool canSendPrivateMessage(const Client* target);
  bool canPoke(const Client* target);
  bool canWhisper(const Client* target);
  bool canComplain(const Client* target);
  bool canModifyClientPermissions(const Client* target);

  // --- hint words ----------------------------------------------------------------
  // One bit per channel check: 1 join, 2 modify, 4 forced delete, 8 delete,
  // 16 subscribe, 32 description view, 64 upload, 128 download, 256 file
  // delete, 512 rename, 1024 browse, 2048 directory create, 4096 channel
  // permission modify.
  uint32_t channelHintFlags(const Channel* channel);
  // 1 kick from server, 2 kick from channel, 4 ban, 8 move, 16 private text,
  // 32 poke, 64 whisper, 128 complain, 256 client permission modify.
  uint32_t clientHintFlags(const Client* target);

 private:
  PermChecker(Kind kind, PermissionManager& manager, ChanClients& tree)
      : m_kind(kind), m_manager(manager), m_tree(tree) {}

  bool unrestrictedKind() const { return m_kind == kUnrestricted; }
  // own(c, power) >= own(c, needed); a set power is required when `powerMustBeSet`.
  bool channelPowerReaches(const Channel* channel, uint32_t power, uint32_t needed, bool powerMustBeSet);
  bool membershipAllowed(uint64_t targetDatabaseId, uint64_t serverGroupId, uint32_t power, uint32_t needed);
  // own(xc, power) >= tgt(xc, needed) for the target x.
  bool clientPowerReaches(const Client& target, uint32_t power, uint32_t needed);
  int32_t resolveIn(uint64_t databaseId, uint64_t channelId, uint32_t permissionId);

  Kind m_kind;
  uint16_t m_clientId = 0;
  const Client* m_client = nullptr;
  uint64_t m_databaseId = 0;
  uint64_t m_serverGroupId = 0;
  PermissionManager& m_manager;
  ChanClients& m_tree;
};
