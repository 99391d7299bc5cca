// Who may upload, download, browse, delete, create and rename files of a
// server, with the channel password and the quota checks.

#include "server/virtualserver/filetransfer/file_transfer_gates.h"

#include <algorithm>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/chanclients/client_type.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/sha1_base64.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/text/custom_string_helpers.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver/filetransfer/file_transfer_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace filetransfer::gates {

namespace {

// Decides for each file operation whether an invoker may go ahead, and returns ERROR_ok or the
// first refusal reached. Requests in a channel go through checkChannelFileAccess, which finds the
// channel, checks its password and then compares two permission values; uploads, deletes and
// directory listings with channel id 0 follow rules of their own for avatars and icons. Permission
// values come from the invoker's callback, identity and traffic counters from the view that
// viewInvoker builds. Client id 0, the server itself, passes the password and power checks but is
// turned away by some gates.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kUnlimitedQuota = ~uint64_t{0};

// a + b, held at the largest value instead of wrapping.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }
// megabytes * 1 MiB, held at the largest value.
uint64_t mebibytes(uint64_t megabytes) { return megabytes > ~uint64_t{0} / kMiB ? ~uint64_t{0} : megabytes * kMiB; }

// A view without a tree client counts as 0 bytes used, so for such an invoker the quota checks
// weigh just the file at hand.
uint64_t clientCounter(const InvokerView& invoker, uint32_t index) {
  return invoker.treeClient != nullptr ? invoker.treeClient->getVariableAsUInt64(index) : 0;
}

// The order decides which error is reported: an unknown channel comes before a wrong password, and
// a wrong password before a lack of power.
ResultCode checkChannelFileAccess(VirtualServer& server, const FileTransferInvoker& invoker, uint64_t channelId,
                                  const std::string& password, PermissionId power, PermissionId needed)
    REQUIRES(server.serverMutex()) {
  // A server without a channel tree is answered like an unknown channel.
  ChanClients* tree = server.chanClients();
  Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
  if (channel == nullptr) return ERROR_invalid_channelid;
  const InvokerView view = viewInvoker(server, invoker.clientId);
  if (const ResultCode error = checkFileChannelPassword(server, invoker, view, *channel, password); error != ERROR_ok)
    return error;
  return checkPermissionHigher(invoker, channelId, power, needed);
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The two exemptions come first, so an exempt invoker's password is never hashed or compared.
ResultCode checkFileChannelPassword(VirtualServer& server, const FileTransferInvoker& invoker, const InvokerView& view,
                                    Channel& channel, const std::string& password) {
  if (invoker.clientId == 0) return ERROR_ok;
  if (permissionValue(invoker, PermissionId::b_ft_ignore_password, channel.getChannelID()) != 0) return ERROR_ok;
  // Query clients send the plain password; voice clients its SHA-1 form.
  const std::string sent = view.isQuery && !password.empty() ? sha1Base64(password) : password;
  // An empty password from a query client stays empty instead of becoming the SHA-1 of nothing, so
  // both kinds of client send the same value for "no password".
  return channel.checkPassword(server.hashWithServerKey(sent)) ? ERROR_ok : ERROR_invalid_channel_password;
}

ResultCode checkPermissionHigher(const FileTransferInvoker& invoker, uint64_t channelId, PermissionId power,
                                 PermissionId needed) {
  if (invoker.clientId == 0) return ERROR_ok;
  const int32_t have = permissionValue(invoker, power, channelId);
  const int32_t need = permissionValue(invoker, needed, channelId);
  // Equal values pass: 75 against a needed 75 is enough. A power of 0 is refused even where 0 is
  // needed, since it counts as not granted.
  return have != 0 && have >= need ? ResultCode(ERROR_ok) : refusal(needed);
}

// Cuts off eight characters without testing that they are the prefix, so callers check that first.
// "/avatar_abc " gives "abc" and "/avatar_" gives an empty string.
std::string avatarSuffix(const std::string& virtualPath) {
  const std::string trimmed = trimString(virtualPath, " ");
  // The min keeps the start within the string; substr throws when it lies past the end.
  return trimmed.substr(std::min(kAvatarPrefix.size(), trimmed.size()));
}

// Looks among the server's online clients first and in the channel tree only when that finds
// nothing. An id found in neither keeps `online` false and the other fields at their defaults.
InvokerView viewInvoker(VirtualServer& server, uint16_t clientId) REQUIRES(server.serverMutex()) {
  InvokerView view;
  view.clientId = clientId;
  if (clientId == 0) return view;
  if (const VirtualServerBase::OnlineClient* client = server.getClient(clientId)) {
    view.online = true;
    view.isQuery = client->isQuery;
    view.databaseId = client->databaseId;
    view.uniqueId = client->uniqueId;
    view.nickname = client->nickname;
    view.channelId = client->channelId;
    // Set in this branch alone, as `treeClient` is in the other; a view never has both.
    view.connectionId = client->connectionId;
  } else if (ChanClients* tree = server.chanClients(); tree != nullptr) {
    if (Client* client = tree->getClient(clientId)) {
      view.online = true;
      // A raw pointer into the channel tree, unlike the copied strings: don't keep the view beyond
      // the lock it was made under.
      view.treeClient = client;
      view.isQuery = clientTypeOf(*client) == ClientType::Query;
      view.databaseId = client->getDatabaseID();
      view.uniqueId = client->getVariableAsString(client_prop::client_unique_identifier);
      view.nickname = client->getVariableAsString(client_prop::client_nickname);
      view.channelId = client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0;
    }
  }
  return view;
}

// An id that is not online is logged with the same text as the server itself.
std::string clientLogName(const InvokerView& invoker) {
  if (!invoker.online) return "'server'(id:0)";
  return "'" + invoker.nickname + "'(id:" + std::to_string(invoker.databaseId) + ")";
}

// Without a callback the answer is 0, which reads as "not granted" for a right or a power and as a
// quota of 0 MiB, which refuses even an empty file. nullopt asks for the value without naming a
// channel.
int32_t permissionValue(const FileTransferInvoker& invoker, PermissionId permission,
                        std::optional<uint64_t> channelId) {
  if (!invoker.permission) return 0;
  return invoker.permission(idOf(permission), channelId);
}

// In a channel both quotas are tested before the channel is looked up, so a used-up quota is
// reported even for an unknown channel. With channel id 0 only avatar and icon paths are accepted,
// held to a size limit instead of the quotas.
ResultCode canUploadFile(VirtualServer& server, const FileTransferInvoker& invoker, const std::string& virtualPath,
                         uint64_t size, uint64_t channelId, const std::string& password)
    REQUIRES(server.serverMutex()) {
  const InvokerView view = viewInvoker(server, invoker.clientId);
  if (channelId != 0) {
    const int32_t quota = permissionValue(invoker, PermissionId::i_ft_quota_mb_upload_per_client, channelId);
    // The total has to stay below the quota. With a quota of 10 the limit is 10485760 bytes: after
    // 10000000 bytes uploaded, a file of 485760 is refused and one of 485759 passes. -1 means no
    // limit and is tested before the cast to unsigned.
    if (quota != -1 && saturatingAdd(clientCounter(view, client_prop::client_month_bytes_uploaded), size) >=
                           mebibytes(static_cast<uint32_t>(quota)))
      return ERROR_file_transfer_client_quota_exceeded;
    const uint64_t serverQuota = server.getVariableAsUInt64(server_prop::virtualserver_upload_quota);
    if (serverQuota != kUnlimitedQuota &&
        saturatingAdd(server.getVariableAsUInt64(server_prop::virtualserver_month_bytes_uploaded), size) >=
            mebibytes(serverQuota))
      return ERROR_file_transfer_server_quota_exceeded;
    return checkChannelFileAccess(server, invoker, channelId, password, PermissionId::i_ft_file_upload_power,
                                  PermissionId::i_ft_needed_file_upload_power);
  }
  // The server itself can upload into channels only.
  if (invoker.clientId == 0) return ERROR_invalid_parameter;
  int32_t limit = 0;
  if (startsWith(virtualPath, "/avatar")) {
    limit = permissionValue(invoker, PermissionId::i_client_max_avatar_filesize, std::nullopt);
  } else if (startsWith(virtualPath, "/icon_")) {
    if (permissionValue(invoker, PermissionId::b_icon_manage, std::nullopt) == 0)
      return refusal(PermissionId::b_icon_manage);
    limit = permissionValue(invoker, PermissionId::i_max_icon_filesize, std::nullopt);
  } else {
    return ERROR_invalid_parameter;
  }
  // The sign is tested before the cast, which would turn a negative limit into a huge one. A file
  // of exactly the limit passes, unlike with the quotas above.
  return limit == -1 || (limit >= 0 && size <= static_cast<uint64_t>(limit)) ? ERROR_ok : ERROR_invalid_size;
}

// Channel rights are checked before the file is looked up, so a refused invoker gets the same
// error whether or not the file exists. The quotas come last because they need the file's size.
ResultCode canDownloadFile(VirtualServer& server, const FileTransferInvoker& invoker, const std::string& virtualPath,
                           uint64_t channelId, const std::string& password) REQUIRES(server.serverMutex()) {
  if (channelId != 0) {
    if (const ResultCode error =
            checkChannelFileAccess(server, invoker, channelId, password, PermissionId::i_ft_file_download_power,
                                   PermissionId::i_ft_needed_file_download_power);
        error != ERROR_ok)
      return error;
  }
  // A download request carries no size, so the path is resolved to its place on disk and the size
  // is read there.
  FilePlace place;
  if (const ResultCode error =
          placeFile(server, invoker.clientId, channelId, virtualPath, FileOperationKind::Download, place);
      error != ERROR_ok)
    return error;
  uint32_t sizeError = ERROR_ok;
  const uint64_t size = CustomFileHelpers::getFileSize(place.fullPath(), sizeError);
  if (sizeError != ERROR_ok) return sizeError;
  const InvokerView view = viewInvoker(server, invoker.clientId);
  const int32_t quota = permissionValue(invoker, PermissionId::i_ft_quota_mb_download_per_client, std::nullopt);
  // The whole file is counted up front, with the same boundary as for uploads: reaching the quota
  // exactly is already a refusal.
  if (quota != -1 && saturatingAdd(clientCounter(view, client_prop::client_month_bytes_downloaded), size) >=
                         mebibytes(static_cast<uint32_t>(quota)))
    return ERROR_file_transfer_client_quota_exceeded;
  const uint64_t serverQuota = server.getVariableAsUInt64(server_prop::virtualserver_download_quota);
  if (serverQuota != kUnlimitedQuota &&
      saturatingAdd(server.getVariableAsUInt64(server_prop::virtualserver_month_bytes_downloaded), size) >=
          mebibytes(serverQuota))
    return ERROR_file_transfer_server_quota_exceeded;
  return ERROR_ok;
}

ResultCode canBrowseFiles(VirtualServer& server, const FileTransferInvoker& invoker,
                          const std::vector<FileInfoEntry>& entries) REQUIRES(server.serverMutex()) {
  std::vector<uint64_t> seen;
  for (const FileInfoEntry& entry : entries) {
    // Each channel is checked once, with the password of its first entry; passwords in later
    // entries for it are not looked at. Entries with channel id 0 are skipped.
    if (entry.cid == 0 || std::find(seen.begin(), seen.end(), entry.cid) != seen.end()) continue;
    seen.push_back(entry.cid);
    if (const ResultCode error =
            checkChannelFileAccess(server, invoker, entry.cid, entry.cpw, PermissionId::i_ft_file_browse_power,
                                   PermissionId::i_ft_needed_file_browse_power);
        error != ERROR_ok)
      return error;
  }
  return ERROR_ok;
}

ResultCode canBrowseDirectory(VirtualServer& server, const FileTransferInvoker& invoker, uint64_t channelId,
                              const std::string& password) REQUIRES(server.serverMutex()) {
  if (channelId != 0)
    return checkChannelFileAccess(server, invoker, channelId, password, PermissionId::i_ft_file_browse_power,
                                  PermissionId::i_ft_needed_file_browse_power);
  // Listing outside any channel takes the icon right, except for the server itself.
  if (invoker.clientId == 0) return ERROR_ok;
  return permissionValue(invoker, PermissionId::b_icon_manage, std::nullopt) != 0
             ? ResultCode(ERROR_ok)
             : refusal(PermissionId::b_icon_manage);
}

// All names of a request stand or fall together: the first one refused refuses the whole request.
// Outside a channel only avatar and icon names are accepted, and the server itself is turned away.
ResultCode canDeleteFile(VirtualServer& server, const FileTransferInvoker& invoker, const FileDeleteRequest& request)
    REQUIRES(server.serverMutex()) {
  if (request.cid != 0)
    return checkChannelFileAccess(server, invoker, request.cid, request.cpw, PermissionId::i_ft_file_delete_power,
                                  PermissionId::i_ft_needed_file_delete_power);
  if (invoker.clientId == 0) return ERROR_invalid_clientid;
  const InvokerView view = viewInvoker(server, invoker.clientId);
  for (const std::string& path : request.names) {
    if (startsWith(path, kAvatarPrefix)) {
      const std::string suffix = avatarSuffix(path);
      unsigned int error = 0;
      // An empty suffix or the invoker's own letter id needs no right. The permission is asked for
      // last, so it matters only for somebody else's avatar.
      if (!suffix.empty() && suffix != uidToLetterId(view.uniqueId, &error) &&
          permissionValue(invoker, PermissionId::b_client_avatar_delete_other, 0) == 0)
        return refusal(PermissionId::b_client_avatar_delete_other);
    } else if (startsWith(path, "/icon_")) {
      if (permissionValue(invoker, PermissionId::b_icon_manage, std::nullopt) == 0)
        return refusal(PermissionId::b_icon_manage);
    } else {
      return ERROR_invalid_parameter;
    }
  }
  return ERROR_ok;
}

// Has no special case for channel id 0: whatever id the tree doesn't know ends in
// ERROR_invalid_channelid.
ResultCode canCreateDirectory(VirtualServer& server, const FileTransferInvoker& invoker, uint64_t channelId,
                              const std::string& password) REQUIRES(server.serverMutex()) {
  return checkChannelFileAccess(server, invoker, channelId, password, PermissionId::i_ft_directory_create_power,
                                PermissionId::i_ft_needed_directory_create_power);
}

ResultCode canRenameFile(VirtualServer& server, const FileTransferInvoker& invoker, const FileRenameRequest& request)
    REQUIRES(server.serverMutex()) {
  // With `tcid` set, the rename power is needed in both channels, each with its own password, and
  // an error for `tcid` is reported first. Without it only `cid` is checked.
  if (request.tcid) {
    if (const ResultCode error =
            checkChannelFileAccess(server, invoker, *request.tcid, request.tcpw, PermissionId::i_ft_file_rename_power,
                                   PermissionId::i_ft_needed_file_rename_power);
        error != ERROR_ok)
      return error;
  }
  return checkChannelFileAccess(server, invoker, request.cid, request.cpw, PermissionId::i_ft_file_rename_power,
                                PermissionId::i_ft_needed_file_rename_power);
}

// Reads nothing but the invoker, hence no lock requirement in the signature. The server itself is
// refused here, whereas canBrowseDirectory lets it pass.
ResultCode canListFileTransfers(VirtualServer& server, const FileTransferInvoker& invoker) {
  if (invoker.clientId == 0) return ERROR_invalid_clientid;
  return permissionValue(invoker, PermissionId::b_ft_transfer_list, std::nullopt) != 0
             ? ResultCode(ERROR_ok)
             : refusal(PermissionId::b_ft_transfer_list);
}

}  // namespace filetransfer::gates
