#pragma once
// The instance's link to the external HTTP file service: its API settings and
// storage classes, kept for the life of the virtual-server manager, and the
// issuer of the service's access tokens.
//
// Threads: read-only after construction; any thread may read it and issue
// tokens.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/filetransfer/http_file_transfer_settings.h"
#include "common/filetransfer/http_file_transfer_token.h"
#include "common/ids/result_code.h"

namespace filetransfer {

// The special stores a token may name instead of a channel.
enum HttpFtSpecialChannel : int32_t {
  kHttpFtAvatars = 1,
  kHttpFtIcons = 2,
};

// What a virtual server asks a token for.
struct HttpFtTokenRequest {
  std::string serverUniqueId;
  std::string storagePath;  // channel unique id, "avatars" or "icons"
  std::string clientUniqueId;
  std::string storageClass;
  std::optional<int32_t> specialChannel;  // none for a channel
  std::vector<HttpTokenPermission> permissions;
  int64_t serverRead = -1;
  int64_t serverWrite = -1;
  int64_t userRead = -1;
  int64_t userWrite = -1;
  std::optional<int64_t> fileSizeLimit;
};

class HTTP_FileTransfer_Manager {
 public:
  using Clock = std::chrono::system_clock;

  HTTP_FileTransfer_Manager(HttpFtApiSettings api, HttpFtStorageClasses storageClasses)
      : m_Api(std::move(api)), m_StorageClasses(std::move(storageClasses)) {}

  const HttpFtApiSettings& apiSettings() const { return m_Api; }
  // nullptr when the settings file defines no class of this exact name.
  const HttpFtStorageClass* findStorageClass(const std::string& name) const { return m_StorageClasses.find(name); }

  // 0 and the signed token, or ERROR_file_transfer_storage_class_invalid (storage class invalid) with an empty
  // token after an ERROR line naming the class. `now` is the issue time.
  ResultCode getHttpFtStoragePath(const HttpFtTokenRequest& request, std::string& token,
                                  Clock::time_point now = Clock::now()) const;

 private:
  const HttpFtApiSettings m_Api;
  const HttpFtStorageClasses m_StorageClasses;
};

}  // namespace filetransfer
