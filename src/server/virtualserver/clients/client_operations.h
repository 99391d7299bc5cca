#pragma once
// Operations on online clients: own updates, edits, pokes, lookups, chat
// relays, mutes and text messages of one virtual server. Owns no state of
// its own; the clients live in the owner's channel tree and online table.
//
// Owned by its VirtualServer, which outlives it. Lock: the server's
// ServerLock. Every public operation takes it itself; the private helpers
// expect the caller to hold it.
//
// Calls: the permissions (resolveClientPermission, gatePermission), the
// action gates (canSendPrivateMessage), the records (avatarFile, the bans)
// and the integrations (verifyIntegrationResponse, setClientIntegrations).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/result_code.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/base/virtualserverbase.h"

class Client;
class ParameterParser;
class Variables;
struct ClientPlace;

class ClientOperations {
 public:
  using ServerLock = VirtualServerBase::ServerLock;

  explicit ClientOperations(VirtualServer& server) : m_Server(server) {}
  ClientOperations(const ClientOperations&) = delete;
  ClientOperations& operator=(const ClientOperations&) = delete;

  // --- client operations (client_operations.cpp) -----------------------------
  // The client mutes / unmutes the listed clients for itself; listed ids
  // that are not online are reported back to it. ERROR_invalid_clientid for an unknown client.
  ResultCode clientMute(uint16_t clientId, const std::vector<uint16_t>& targetIds);
  ResultCode clientUnmute(uint16_t clientId, const std::vector<uint16_t>& targetIds);
  // A text message to a client (mode 1), the sender's channel (2; the given
  // channel for the server) or everyone (3); sender 0 is the server. ERROR_invalid_parameter
  // for malformed text or an unknown mode, ERROR_invalid_parameter_size for an empty text.
  // A delivered private message lets the recipient answer the sender.
  ResultCode sendTextMessage(const std::string& text, uint32_t mode, uint64_t targetId, uint16_t senderId);

  // --- own updates (client_update.cpp) -------------------------
  // clientupdate and the server's own property changes (`internal`): the
  // name=value pairs of `parameters` that name client properties are
  // applied and announced to the clients that see the client. Without
  // `internal` only the properties a client keeps itself may change (ERROR_invalid_parameter).
  ResultCode clientUpdate(uint16_t clientId, std::string_view parameters, bool internal);

  // --- edits and pokes (client_edit_poke.cpp) ------------------
  // clientedit: exactly one of client_description (every connection of the
  // target's identity) and client_is_talker (the target alone).
  ResultCode clientEdit(uint16_t invokerId, uint16_t targetId, ParameterParser& parameters);
  // A low-priority notifyclientpoke of at most 100 code points to a voice
  // client.
  ResultCode clientPoke(uint16_t invokerId, uint16_t targetId, const std::string& message);

  // --- lookups and relays (client_lookups.cpp) -----------------
  // Replies go to the invoker (kind 6) when they hold a record; inputs that
  // give none make the result non-zero (see each).
  ResultCode clientGetIds(uint16_t invokerId,
                          const std::vector<std::string>& uniqueIds);  // ERROR_database_empty_result_set
  ResultCode clientGetDbIdFromUid(uint16_t invokerId,
                                  const std::vector<std::string>& uniqueIds);  // ERROR_invalid_clientid
  ResultCode clientGetNameFromUid(uint16_t invokerId, const std::vector<std::string>& uniqueIds);  // the lookup's
  ResultCode clientGetNameFromDbId(uint16_t invokerId, const std::vector<uint64_t>& databaseIds);  // the lookup's
  ResultCode clientGetUidFromClid(uint16_t invokerId,
                                  const std::vector<uint16_t>& clientIds);  // ERROR_invalid_clientid
  // notifyplugincmd to the clients of a target mode (0 the invoker's channel,
  // 1 everyone, 2 the listed ids, 3 the subscribers of the invoker's
  // channel); data over 8192 bytes ERROR_invalid_size, over 1024 bytes sent low-priority.
  ResultCode pluginCmd(const std::string& name, const std::string& data, uint32_t targetMode,
                       const std::vector<uint16_t>& targetIds, uint16_t invokerId);
  // Relays a whisper list to the voice client `targetId`; the server keeps
  // none. ERROR_invalid_clientid / ERROR_invalid_channelid for an unknown client / channel, nothing sent then.
  ResultCode setWhisperList(uint16_t invokerId, uint16_t targetId, const std::vector<uint64_t>& channelIds,
                            const std::vector<uint16_t>& clientIds);

  // --- chat state relays (client_chat_relays.cpp) ------------------------
  // notifyclientchatclosed to the target, only when the invoker had written
  // to it (the partner is forgotten then); ERROR_invalid_client_type for invoker 0, ERROR_invalid_clientid for an
  // unknown invoker or target.
  ResultCode clientChatClosed(uint16_t invokerId, uint16_t targetId);
  // notifyclientchatcomposing to the target; errors as clientChatClosed.
  ResultCode clientChatComposing(uint16_t invokerId, uint16_t targetId);

 private:
  // The client that mutes or unmutes others, it and they marked changed for
  // the voice snapshot; null when it is no client of the tree.
  Client* findMuter(uint16_t clientId, const std::vector<uint16_t>& targetIds) REQUIRES(m_Server.serverMutex());

  // The edited description of the targets' identity (a voice connection's
  // whole set, else the stored set of the identity).
  ResultCode storeDescription(const std::vector<ClientPlace>& places, const Variables& changes);

  // The operations' own checks of an update (avatar file, channel
  // commander, banned nicknames, talk requests, integrations), and the new
  // avatar flag handed to the identity's other connections. An answered()
  // result: the client already got its error.
  ResultCode applyClientUpdate(ServerLock& lock, const ClientPlace& client, Variables& changes, bool internal)
      REQUIRES(m_Server.serverMutex());
  // True when a voice client or a ServerQuery session uses the name.
  bool isNicknameTaken(const std::string& nickname) REQUIRES(m_Server.serverMutex());
  // The rename check against the bans' name rules: ERROR_rename_failed_new_name_is_banned for a ServerQuery
  // client; a voice client gets an error line naming the ban, and the code answered().
  ResultCode refuseBannedNickname(const ClientPlace& client, const std::string& nickname);
  // The identity's other connections take the new avatar flag, told to
  // those who see them.
  void shareAvatarFlag(Client& client, const std::string& avatar) REQUIRES(m_Server.serverMutex());

  // The two ends of a chat signal: ERROR_invalid_client_type for invoker 0, ERROR_invalid_clientid when either is
  // not online. Callers hold the lock.
  ResultCode findChatEnds(uint16_t invokerId, uint16_t targetId, Client*& invoker, ClientPlace& target)
      REQUIRES(m_Server.serverMutex());

  VirtualServer& m_Server;
};
