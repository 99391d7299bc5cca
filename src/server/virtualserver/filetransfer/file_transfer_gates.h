#pragma once
// The rights of the file operations and what the operations read of their
// invoker. Internal to the file-transfer operations.
//
// Threads: callers hold the server's ServerLock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "server/virtualserver/filetransfer/file_transfer_requests.h"
#include "server/virtualserver/virtualserver_kl3.h"

class Channel;
class Client;
class CommandBuilder;

namespace filetransfer::gates {

// The invoker as the gates read it; `online` is false for the server itself
// (client id 0) and for an id that is not online.
struct InvokerView {
  uint16_t clientId = 0;
  bool online = false;
  bool isQuery = false;
  uint64_t databaseId = 0;
  std::string uniqueId;
  std::string nickname;
  uint64_t channelId = 0;
  uint64_t connectionId = 0;
  Client* treeClient = nullptr;  // a voice client of the channel tree
};

// Internal avatar files are named by this prefix and a client's letter id.
inline constexpr std::string_view kAvatarPrefix = "/avatar_";
// The avatar suffix of a virtual path: the path trimmed of blanks at both
// ends, without the prefix's length of characters.
std::string avatarSuffix(const std::string& virtualPath);

InvokerView viewInvoker(VirtualServer& server, uint16_t clientId) REQUIRES(server.serverMutex());
// Sends a reply or notification line to the invoker (kind 6: replies reach
// ServerQuery clients too, kind 8 voice clients only); nothing when offline.
void sendToClient(VirtualServer& server, const InvokerView& invoker, const CommandBuilder& line, uint32_t kind);
// "'nickname'(id:dbid)", or "'server'(id:0)".
std::string clientLogName(const InvokerView& invoker);
int32_t permissionValue(const FileTransferInvoker& invoker, PermissionId permission, std::optional<uint64_t> channelId);

// The channel password of a file request: passes for the server itself and
// with b_ft_ignore_password in the channel; else ERROR_invalid_channel_password on a mismatch.
ResultCode checkFileChannelPassword(VirtualServer& server, const FileTransferInvoker& invoker, const InvokerView& view,
                                    Channel& channel, const std::string& password);
// The invoker's power (non-zero) reaches the needed power in the channel;
// else a refusal naming the needed power. The server itself always passes.
ResultCode checkPermissionHigher(const FileTransferInvoker& invoker, uint64_t channelId, PermissionId power,
                                 PermissionId needed);

ResultCode canUploadFile(VirtualServer& server, const FileTransferInvoker& invoker, const std::string& virtualPath,
                         uint64_t size, uint64_t channelId, const std::string& password) REQUIRES(server.serverMutex());
ResultCode canDownloadFile(VirtualServer& server, const FileTransferInvoker& invoker, const std::string& virtualPath,
                           uint64_t channelId, const std::string& password) REQUIRES(server.serverMutex());
ResultCode canBrowseFiles(VirtualServer& server, const FileTransferInvoker& invoker,
                          const std::vector<FileInfoEntry>& entries) REQUIRES(server.serverMutex());
ResultCode canBrowseDirectory(VirtualServer& server, const FileTransferInvoker& invoker, uint64_t channelId,
                              const std::string& password) REQUIRES(server.serverMutex());
ResultCode canDeleteFile(VirtualServer& server, const FileTransferInvoker& invoker, const FileDeleteRequest& request)
    REQUIRES(server.serverMutex());
ResultCode canCreateDirectory(VirtualServer& server, const FileTransferInvoker& invoker, uint64_t channelId,
                              const std::string& password) REQUIRES(server.serverMutex());
ResultCode canRenameFile(VirtualServer& server, const FileTransferInvoker& invoker, const FileRenameRequest& request)
    REQUIRES(server.serverMutex());
ResultCode canListFileTransfers(VirtualServer& server, const FileTransferInvoker& invoker);

}  // namespace filetransfer::gates
