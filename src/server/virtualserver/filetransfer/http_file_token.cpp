// The virtual server's side of the HTTP file-service tokens: the target
// store, the client's rights and limits there, and the reply.

#include "server/virtualserver/filetransfer/http_file_token.h"

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "common/filetransfer/http_file_transfer_manager.h"
#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/command_builder.h"
#include "common/variables/channel_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver/filetransfer/file_transfer_gates.h"
#include "server/virtualserver/server_services.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

using filetransfer::HttpTokenPermission;
using namespace filetransfer::gates;

// The 64-bit type keeps the product below from overflowing: the largest int32_t quota, 2147483647
// MiB, is about 2.25e15 bytes and fits easily. A quota of 5 becomes 5242880.
constexpr int64_t kMiB = 1048576;

// A per-client quota in MiB as bytes; -1 (no limit) stays -1.
int64_t quotaBytes(int32_t megabytes) { return megabytes == -1 ? -1 : int64_t{megabytes} * kMiB; }

// The channel target: its unique id names the store; the powers decide what the token allows. ERROR_invalid_channelid,
// ERROR_invalid_channel_password or ERROR_invalid_channel_flags when the channel cannot be used.
ResultCode fillChannelTarget(VirtualServer& server, const FileTransferInvoker& invoker, const InvokerView& view,
                             const HttpTokenTarget& target, filetransfer::HttpFtTokenRequest& request)
    REQUIRES(server.serverMutex()) {
  // A null channel tree counts as an unknown channel, so everything after this lookup may use the
  // channel without another test.
  ChanClients* tree = server.chanClients();
  Channel* channel = tree != nullptr ? tree->getChannel(target.cid) : nullptr;
  if (channel == nullptr) return ERROR_invalid_channelid;
  // A client already in the target channel needs no password. For another channel the password
  // check's own code goes back unchanged, before the request is touched.
  if (target.cid != view.channelId) {
    if (const ResultCode error = checkFileChannelPassword(server, invoker, view, *channel, target.cpw);
        error != ERROR_ok)
      return error;
  }
  // The unique id becomes the store's name, so a channel without one is refused rather than sent
  // on with no store.
  request.storagePath = channel->getVariableAsString(channel_prop::channel_unique_identifier);
  if (request.storagePath.empty()) return ERROR_invalid_channel_flags;
  // Each row pairs the client's power with the power demanded of it and the token permission it
  // earns; a further right needs one more row and no change to the loop.
  const struct {
    PermissionId power;
    PermissionId needed;
    HttpTokenPermission permission;
  } rights[] = {
      {PermissionId::i_ft_file_upload_power, PermissionId::i_ft_needed_file_upload_power, HttpTokenPermission::upload},
      {PermissionId::i_ft_file_download_power, PermissionId::i_ft_needed_file_download_power,
       HttpTokenPermission::getFile},
      {PermissionId::i_ft_file_delete_power, PermissionId::i_ft_needed_file_delete_power,
       HttpTokenPermission::deleteFile},
      {PermissionId::i_ft_file_browse_power, PermissionId::i_ft_needed_file_browse_power,
       HttpTokenPermission::listFiles},
  };
  // Rows are judged independently in the target channel, and a failed comparison leaves its
  // permission out instead of ending the call. Enough power for upload and browse alone yields
  // upload and listFiles.
  for (const auto& right : rights) {
    if (checkPermissionHigher(invoker, target.cid, right.power, right.needed) == ERROR_ok)
      request.permissions.push_back(right.permission);
  }
  // Both meta permissions are added without a check, so a client that failed all four comparisons
  // still gets ERROR_ok and a token request.
  request.permissions.push_back(HttpTokenPermission::metaUser);
  request.permissions.push_back(HttpTokenPermission::metaServer);
  return ERROR_ok;
}

// The avatar or icon store; another number gets an empty store name and the
// issuer refuses it.
void fillSpecialTarget(const FileTransferInvoker& invoker, int32_t scid, filetransfer::HttpFtTokenRequest& request) {
  // For an unknown number this stays 0 and is passed on as a limit of 0.
  int64_t maxFileSize = 0;
  if (scid == filetransfer::kHttpFtAvatars) {
    request.storagePath = "avatars";
    maxFileSize = permissionValue(invoker, PermissionId::i_client_max_avatar_filesize, std::nullopt);
    // No permission is asked for these two rights; for avatars the permission system sets just the
    // size limit. Listing is not granted.
    request.permissions = {HttpTokenPermission::upload, HttpTokenPermission::deleteFile};
  } else if (scid == filetransfer::kHttpFtIcons) {
    request.storagePath = "icons";
    maxFileSize = permissionValue(invoker, PermissionId::i_max_icon_filesize, std::nullopt);
    // Without b_icon_manage no rights are added, yet the request still goes to the issuer, since
    // this function has no way to report a refusal.
    if (permissionValue(invoker, PermissionId::b_icon_manage, std::nullopt) != 0)
      request.permissions = {HttpTokenPermission::upload, HttpTokenPermission::deleteFile,
                             HttpTokenPermission::listFiles};
  }
  // A negative value such as -1 sets no limit and leaves the field as it was created, while 0 is
  // handed over as a real limit.
  if (maxFileSize >= 0) request.fileSizeLimit = maxFileSize;
  request.specialChannel = scid;
}

}  // namespace

ResultCode getChannelFileHttpToken(VirtualServer& server, const FileTransferInvoker& invoker,
                                   const HttpTokenTarget& target, const std::string& returnCode) {
  // The issuer is fetched before the lock, so a server without a manager or issuer answers without
  // locking. The shared_ptr keeps it alive until the call returns.
  ServerServices* manager = server.manager();
  std::shared_ptr<const filetransfer::HTTP_FileTransfer_Manager> issuer =
      manager != nullptr ? manager->httpFileTransferManager() : nullptr;
  if (!issuer) return ERROR_not_implemented;
  VirtualServerBase::ServerLock lock(server);
  filetransfer::HttpFtTokenRequest request;
  // Stored as unsigned; "no limit" reads back as -1.
  request.serverRead =
      static_cast<int64_t>(server.getVariableAsUInt64(server_prop::virtualserver_max_download_total_bandwidth));
  request.serverWrite =
      static_cast<int64_t>(server.getVariableAsUInt64(server_prop::virtualserver_max_upload_total_bandwidth));
  const InvokerView view = viewInvoker(server, invoker.clientId);
  if (!view.online) return ERROR_invalid_clientid;
  // With std::nullopt the quotas resolve in the client's own channel, not in target.cid, so they
  // do not depend on which store the token is for.
  request.userRead =
      quotaBytes(permissionValue(invoker, PermissionId::i_ft_quota_mb_download_per_client, std::nullopt));
  request.userWrite = quotaBytes(permissionValue(invoker, PermissionId::i_ft_quota_mb_upload_per_client, std::nullopt));

  // The reply grows alongside the checks but is sent last, so every error return below just drops
  // it. Query clients get the fields without the leading notification name.
  CommandBuilder reply;
  if (!view.isQuery) reply.addToken("notifychannelfilehttptoken");
  if (!returnCode.empty()) reply.addKeyValue("return_code", returnCode, true);
  // A set scid wins: cid and cpw are then ignored and no channel is looked up.
  if (target.scid) {
    fillSpecialTarget(invoker, *target.scid, request);
    reply.addInt("scid", *target.scid);
  } else {
    if (const ResultCode error = fillChannelTarget(server, invoker, view, target, request); error != ERROR_ok)
      return error;
    reply.addUInt64("cid", target.cid);
  }
  request.serverUniqueId = server.getVariableAsString(server_prop::virtualserver_unique_identifier);
  request.clientUniqueId = view.uniqueId;
  request.storageClass = server.getVariableAsString(server_prop::virtualserver_file_storage_class);
  std::string token;
  // The request must be complete by now, because the token is made from it here. An unknown scid
  // is also turned down at this point, through the issuer's code.
  if (const ResultCode error = issuer->getHttpFtStoragePath(request, token); error != ERROR_ok) return error;
  reply.addKeyValue("jwt", token, true);
  reply.addKeyValue("url", issuer->apiSettings().apiUrl, true);
  sendToClient(server, view, reply, NOTIFY_REPLY);
  return ERROR_ok;
}
