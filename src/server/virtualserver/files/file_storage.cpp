// Where the files of a virtual server live: its base directory, its channel
// directories and the avatars of its identities, and the making of those
// directories while the server is initialised.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/virtualserver/files/server_files.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr const char* kLogChannel = "VirtualServer";

}  // namespace

ResultCode ServerFiles::getFileStoragePath(FileOperationKind kind, uint64_t channelId,
                                           std::string& storageDirectory) const {
  if (kind == FileOperationKind::ServerBase) {
    storageDirectory = m_Server.getVariableAsString(server_prop::virtualserver_filebase);
    return ERROR_ok;
  }
  if (kind == FileOperationKind::ChannelDirectory) {
    storageDirectory = m_Server.getChannelStorageDirectory(channelId);
    return ERROR_ok;
  }
  return ERROR_invalid_parameter;
}

ResultCode ServerFiles::createFileTransferDirectories(uint64_t channelId) {
  VirtualServer::ServerLock lock(m_Server);
  if (channelId != 0) {
    m_Server.createChannelFileDirectories({channelId});
    return ERROR_ok;
  }

  std::string base;
  getFileStoragePath(FileOperationKind::ServerBase, 0, base).ignore();  // a known kind: can't be refused
  // The file store's root (the file base without the server's own
  // directory) may not exist yet on a fresh installation.
  std::error_code ignored;
  const std::filesystem::path parent = std::filesystem::path(base).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);

  const std::pair<std::string, const char*> steps[] = {
      {base, "Unable to create virtualserver filetransfer directory. Error: "},
      {base + "/internal", "Unable to create virtualserver filetransfer internal directory. Error: "},
      {base + "/internal/icons", "Unable to create virtualserver filetransfer internal/icons directory. Error: "},
  };
  for (const auto& [path, message] : steps) {
    const ResultCode error = CustomFileHelpers::createDirectory(path);
    if (error == ERROR_ok || error == ERROR_file_already_exists) continue;
    logMessage(message + std::to_string(error.code()) + " dir: " + base, LOG_ERROR, kLogChannel,
               m_Server.getServerID());
    return ERROR_invalid_file_path;
  }
  std::vector<uint64_t> ids;
  if (ChanClients* tree = m_Server.chanClients()) tree->getChannelIDList(ids);
  m_Server.createChannelFileDirectories(ids);
  return ERROR_ok;
}

ResultCode ServerFiles::avatarFile(const std::string& uniqueId, std::string& virtualPath, std::string& fullPath) const {
  unsigned int convertError = 0;
  const std::string letters = uidToLetterId(uniqueId, &convertError);
  if (convertError != 0) return ERROR_convert_error;
  std::string base;
  getFileStoragePath(FileOperationKind::ServerBase, 0, base).ignore();  // a known kind: can't be refused
  virtualPath = "/avatar_" + letters;
  fullPath = base + "/internal" + virtualPath;
  return ERROR_ok;
}

// The override init and channel creation call.
ResultCode VirtualServer::createFileTransferDirectories(uint64_t channelId) {
  return files().createFileTransferDirectories(channelId);
}
