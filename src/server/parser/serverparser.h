#pragma once
// The one receiver of client and ServerQuery commands. It moves each command
// onto its virtual server's strand, applies the gates (failed-login ban, size
// limit, handshake-only commands, flood points), looks the word up in the
// command table, runs the handler and closes the command with its "error"
// line. Voice packets pass straight to their server.
//
// Threads: onCommandPacket may be called from any thread; a command runs on
// its server's strand, or on the calling thread when no server is selected.
// The table and the permission-list texts are read-only after construction;
// every mutable member names its lock. No parser lock is held while a handler
// runs.
// Lock order: a server's ServerLock, then instancePermissionLock, then
// sessionLock (taken last; nothing is locked under it).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ids/result_code.h"
#include "common/net/command_reply.h"
#include "common/net/command_request.h"
#include "server/manager/command_dispatcher.h"
#include "server/virtualserver/base/antiflood.h"
#include "server/parser/command_statistics.h"
#include "server/parser/failed_login_table.h"
#include "server/parser/query_login_record.h"
#include "thread/mutex.h"

class IncomingPacket;
class ParameterParser;
class PermissionManager;
class VirtualServer;
class VirtualServerManager;

class ServerParser : public CommandDispatcher {
 public:
  // (parser, the whole parsed command, its invoker, the receive side, the
  // server the command runs on or 0, the command's reply) -> error code. The
  // handler may name in the reply the permission a refusal lacked and an
  // extra text; the dispatcher sets the code and the return code and hands
  // the reply to the invoker's transport.
  using CommandHandler = std::function<ResultCode(ServerParser&, ParameterParser&, CommandInvoker&,
                                                  TransmissionReceiveBase&, uint64_t, CommandReply&)>;

  struct CommandEntry {
    CommandHandler handler;
    FloodCost flood;
  };
  // A table value with its flood part; the handler is installed separately.
  static CommandEntry makeCommandEntry(uint32_t category, int32_t cost);

  // Commands longer than this (counted with the 13-byte header of a voice
  // client's command packet) are refused, except the snapshot deploy and the
  // permission-adding and -deleting commands.
  static constexpr uint32_t kMaxCommandPacketSize = 9216;
  static constexpr uint32_t kCommandHeaderSize = 13;

  explicit ServerParser(VirtualServerManager& manager,
                        FailedLoginTable::Clock banClock = FailedLoginTable::steadySeconds);
  ~ServerParser() override;
  ServerParser(const ServerParser&) = delete;
  ServerParser& operator=(const ServerParser&) = delete;

  // SCBody
  void onVoiceWhisperPacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase& receive,
                            uint64_t serverId) override;
  void onVoicePacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase& receive,
                     uint64_t serverId) override;
  void onCommandPacket(CommandRequest request, TransmissionReceiveBase& receive, uint64_t serverId,
                       bool queryMarker) override;
  // CommandDispatcher
  std::optional<QuerySessionLogin> queryLoginOf(const TransmissionReceiveBase& receive, uint64_t connectionId) override;

  // What a command of a server's own packet handler holds from its arrival
  // until it is answered: the server, weakly (a command of a server that is
  // gone is dropped), and a share in the packet handler it came through,
  // which stays while the command runs even when the server lets go of it
  // (a command that stops or replaces its own server).
  struct VoiceOrigin {
    std::weak_ptr<VirtualServer> server;
    std::shared_ptr<void> receiveShare;
  };
  // A command queued on its server's strand; `origin` is set for commands of
  // the server's own packet handler, which are dropped once the server is
  // gone or no longer hears through that handler.
  void dispatchPosted(CommandRequest request, TransmissionReceiveBase& receive, uint64_t serverId, bool queryMarker,
                      const std::optional<VoiceOrigin>& origin);
  // The dispatcher proper, on the thread the command runs on. `origin` is the
  // server a voice command came to, which the answer checks (answer()).
  void dispatchCommand(CommandRequest request, TransmissionReceiveBase& receive, uint64_t serverId, bool queryMarker,
                       VirtualServer* origin = nullptr);

  // The table entry of a word; category 0 and cost 0 when it is not there.
  FloodCost floodCostOf(std::string_view word) const;
  bool hasCommand(std::string_view word) const;
  size_t commandCount() const { return m_CommandTable.size(); }
  // The words of the table, in their order.
  std::vector<std::string> commandWords() const {
    std::vector<std::string> words;
    for (const auto& entry : m_CommandTable) words.push_back(entry.first);
    return words;
  }
  // Installs the handler of a word that is in the table; false otherwise.
  // Handler families call it while the parser is built.
  bool setCommandHandler(std::string_view word, CommandHandler handler);

  // Failed-login ban: true lets the command go on; false means the refusal
  // has been sent and the session asked to close.
  bool checkFailedLoginBan(const CommandInvoker& invoker, TransmissionReceiveBase& receive);
  void recordFailedLogin(const std::string& address) { m_FailedLogins.recordFailure(address); }

  // Invoker and permission lookups for the handlers.
  uint64_t getInstanceClientDbId(const CommandInvoker& invoker, const TransmissionReceiveBase& receive);
  // 0 also when the server is no longer loaded: callers refuse with their
  // own code.
  uint64_t getInvokerDbId(const CommandInvoker& invoker, const TransmissionReceiveBase& receive, uint64_t serverId);
  int32_t invokerPermission(VirtualServer* server, const CommandInvoker& invoker,
                            const TransmissionReceiveBase& receive, uint32_t permissionId,
                            std::optional<uint64_t> channelId = std::nullopt);
  int32_t clientPermissionValue(uint16_t clientId, uint64_t instanceClientDbId, VirtualServer* server,
                                uint32_t permissionId, std::optional<uint64_t> channelId = std::nullopt);

  // Query logins by (receive side, connection id), written with sessionLock
  // held exclusively; a login ends under instancePermissionLock as well.
  using SessionKey = std::pair<const TransmissionReceiveBase*, uint64_t>;
  SharedMutex sessionLock;
  std::map<SessionKey, QueryLoginRecord> queryLogins GUARDED_BY(sessionLock);

  // Recursive: the membership commands hold it for their whole change, and
  // the permission checks they make meanwhile (clientPermissionValue) take
  // it again. Where both are held, the server's ServerLock comes first.
  RecursiveMutex instancePermissionLock;
  PermissionManager& instancePermissions() { return *m_InstancePermissions; }  // under instancePermissionLock
  Mutex serverAdminLock;

  uint64_t guestQueryGroup() const { return m_GuestQueryGroup; }
  const std::string& permissionListById() const { return m_PermissionListById; }
  const std::string& permissionListGrouped() const { return m_PermissionListGrouped; }
  const std::string& permissionListNotify() const { return m_PermissionListNotify; }
  const CommandStatistics& statistics() const { return m_Statistics; }
  VirtualServerManager& manager() { return m_Manager; }

 private:
  void registerCommands();
  void buildPermissionLists();
  // Every answer of the dispatcher goes through here. The answer of a voice
  // command whose invoker went away while it ran (it stopped or replaced its
  // own server, or ended its own connection) is dropped on purpose: it was
  // told it left, and nothing is left to carry the answer to it.
  void answer(const CommandInvoker& invoker, TransmissionReceiveBase& receive, uint64_t serverId, VirtualServer* origin,
              const CommandReply& reply, bool queryMarker);
  // Whether the invoker of a command that came to `origin` through `receive`
  // is still there: the server hears through that handler and, for a client
  // id, still has that client. Always true without an origin.
  static bool invokerStillThere(VirtualServer* origin, const TransmissionReceiveBase& receive, uint16_t clientId);

  VirtualServerManager& m_Manager;
  std::map<std::string, CommandEntry, std::less<>> m_CommandTable;  // read-only after construction
  std::unique_ptr<PermissionManager> m_InstancePermissions;         // under instancePermissionLock
  uint64_t m_GuestQueryGroup = 1;
  std::string m_PermissionListById;
  std::string m_PermissionListGrouped;
  std::string m_PermissionListNotify;
  CommandStatistics m_Statistics;
  FailedLoginTable m_FailedLogins;
};

// 0, or ERROR_invalid_clientid when a server is given and the invoker's client id is not one of
// its clients (the invoker has left).
ResultCode checkInvokerClientId(VirtualServer* server, const CommandInvoker& invoker);
