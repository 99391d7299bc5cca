// Issuing a token: the class's quota set for the store, the storage id of
// the server and the signed claims.

#include "common/filetransfer/http_file_transfer_manager.h"

#include "common/ids/error_codes.h"
#include "log/log.h"

namespace filetransfer {

namespace {

const HttpFtQuota& quotaSetFor(const HttpFtStorageClass& storageClass, const std::optional<int32_t>& special) {
  if (!special) return storageClass.defaults;
  if (*special == kHttpFtAvatars) return storageClass.avatars;
  if (*special == kHttpFtIcons) return storageClass.icons;
  // The command refuses every other store before a token is asked for.
  logMessage("Unknown special channel", LOG_CRITICAL, "", 0);
  return storageClass.defaults;
}

}  // namespace

ResultCode HTTP_FileTransfer_Manager::getHttpFtStoragePath(const HttpFtTokenRequest& request, std::string& token,
                                                           Clock::time_point now) const {
  token.clear();
  const HttpFtStorageClass* storageClass = findStorageClass(request.storageClass);
  if (storageClass == nullptr) {
    logMessage("Storage Class \"" + request.storageClass + "\" is not defined", LOG_ERROR, "", 0);
    return ERROR_file_transfer_storage_class_invalid;
  }
  const HttpFtQuota& quota = quotaSetFor(*storageClass, request.specialChannel);
  // A smaller client limit replaces the class's; -1 (no limit) stays.
  int64_t maxFileSize = quota.maxFileSize;
  if (request.fileSizeLimit && *request.fileSizeLimit >= 0 && *request.fileSizeLimit < maxFileSize)
    maxFileSize = *request.fileSizeLimit;
  const int64_t issuedAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  token = makeFileTransferToken(
      HttpFtKey{m_Api.keyName, m_Api.keyBytes},
      HttpFtSubject{httpFtStorageId(request.serverUniqueId), request.storagePath, request.clientUniqueId},
      request.permissions, HttpFtQuotaClaim{request.serverRead, request.serverWrite, quota.serverStore},
      HttpFtQuotaClaim{-1, -1, quota.channelStore},
      HttpFtQuotaClaim{request.userRead, request.userWrite, quota.userStore}, maxFileSize, issuedAt,
      issuedAt + m_Api.tokenDurationSeconds);
  return ERROR_ok;
}

}  // namespace filetransfer
