// The manager's part in file transfer: where the service listens, its start
// with the instance limits, and its end reports queued for the tick.

#include "common/custom_file_helpers.h"
#include "common/filetransfer/file_manager.h"
#include "common/filetransfer/http_file_transfer_manager.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/text/custom_string_helpers.h"
#include "common/text/utf8.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/server_statements.h"
#include "server/manager/virtualservermanager.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace {
// Where the file-transfer port and addresses of this start come from.
std::string fileTransferSettingNames() {
  // Repeats the choice made in startFileTransferService, so that a failed start names the settings
  // really used. The two must change together. A filetransfer_port given without filetransfer_ip
  // lands in the last case, because the port parameter is not read then.
  Variables& start = MultiPurposeSingleton::instance().startParameters();
  if (start.isVariableChanged(start_param::filetransfer_ip))
    return start.isVariableChanged(start_param::filetransfer_port)
               ? "start parameters filetransfer_ip, filetransfer_port"
               : "start parameter filetransfer_ip, instance property serverinstance_filetransfer_port";
  return "the stored file-transfer bindings, instance property serverinstance_filetransfer_port";
}
}  // namespace

// Gathers addresses, port, folder and limits from the start parameters, the stored bindings and
// the instance properties, then leaves the start itself to startFileManager, whose result it
// returns.
ResultCode startFileTransferService(VirtualServerManager& manager) {
  Variables& start = MultiPurposeSingleton::instance().startParameters();
  Variables& instance = manager.instanceProperties();
  auto port = static_cast<uint16_t>(instance.getVariableAsUInt64(instance_prop::serverinstance_filetransfer_port));
  std::vector<std::string> addresses;
  if (start.isVariableChanged(start_param::filetransfer_ip)) {
    // The port parameter counts just together with the address parameter. With
    // filetransfer_port=40000 alone, the port stays the one from the instance properties.
    if (start.isVariableChanged(start_param::filetransfer_port))
      port = static_cast<uint16_t>(start.getVariableAsInt(start_param::filetransfer_port));
    addresses = splitAndTrim(start.getVariableAsString(start_param::filetransfer_ip), ',', " ");
  } else {
    // The argument selects the file-transfer bindings; the voice address code reads its own list
    // with 0.
    addresses = dbListBindings(2);
  }
  return manager.startFileManager(
      manager.defaultServerProperties().getVariableAsString(server_prop::virtualserver_filebase), addresses, port,
      instance.getVariableAsUInt64(instance_prop::serverinstance_max_upload_total_bandwidth),
      instance.getVariableAsUInt64(instance_prop::serverinstance_max_download_total_bandwidth));
}

// On success m_FileManager holds a listening service with its limits set. After a failed listen it
// is empty again, so it does not keep a service that is not running.
ResultCode VirtualServerManager::startFileManager(const std::string& path, const std::vector<std::string>& addresses,
                                                  uint16_t port, uint64_t uploadLimit, uint64_t downloadLimit) {
  if (!CustomFileHelpers::isDirectory(path)) {
    const ResultCode created = CustomFileHelpers::createDirectory(path);
    // A folder that appeared between the check and the creation is reported as already existing,
    // which is as good as having made it.
    if (created != ERROR_ok && created != ERROR_file_already_exists) {
      logMessage("unable to start filemanager, while creating directory : " + path + " failed", LOG_CRITICAL,
                 "VirtualSvrMgr", 0);
      return created;
    }
  }
  ResultCode error = ERROR_ok;
  // The constructor reports through error instead of throwing, so the object exists after a failed
  // start too and can still be asked for the reason. The callback captures this, so the manager
  // must outlive the service.
  m_FileManager = std::make_unique<filetransfer::FileManager>(
      // The service's own transfer id is of no use to the server's tick.
      [this](uint16_t /*transferId*/, uint32_t code, const std::string& text, uint64_t diskSize, uint64_t serverId,
             uint16_t clientId, uint16_t clientTransferId, bool download, uint64_t reachedSize, uint64_t moved,
             bool beforeAnnouncement) {
        // The queue takes beforeAnnouncement before moved, the reverse of the callback's order. A
        // bool and an integer convert into each other silently, so a swap here would still
        // compile.
        queueFileTransferEvent(code, text, diskSize, serverId, clientId, clientTransferId, download, reachedSize,
                               beforeAnnouncement, moved);
      },
      addresses, port, error);
  if (error != ERROR_ok) {
    // One line that names the address and port and where they come from.
    logMessage("Could not start file manager " + std::to_string(error.code()) + " " + getErrorMessageText(error) +
                   ": " + m_FileManager->startFailure() + " (" + fileTransferSettingNames() + ")",
               LOG_CRITICAL, "VirtualSvrMgr", 0);
    // Done after the log line, which reads startFailure from the object.
    m_FileManager->stop();
    m_FileManager.reset();
    return error;
  }
  // Download goes first here, while this method takes upload first. Both are plain 64-bit numbers,
  // so the compiler would not notice a mix-up.
  m_FileManager->setInstanceBandwidthLimits({downloadLimit, uploadLimit});
  return ERROR_ok;
}

ResultCode VirtualServerManager::startHttpFileTransfer(const std::string& settingsFile) {
  std::error_code nameError;
  // The converted name is thrown away; the call just tests that the name is valid UTF-8 before it
  // is opened and put into log lines.
  strings::utf8_to_wstring(settingsFile, nameError);
  if (nameError) {
    logMessage("Invalid file name for http file transfer settings file:" + std::string(nameError.category().name()) +
                   ":" + std::to_string(nameError.value()),
               LOG_ERROR, "VirtualSvrMgr", 0);
    return ERROR_invalid_parameter;
  }
  // A file that cannot be used stops the start on one line naming it.
  const auto refuse = [&settingsFile](const std::string& why) {
    logMessage("Could not read http file transfer settings file \"" + settingsFile + "\": " + why +
                   " (start parameter http_file_transfer_settings_file)",
               LOG_CRITICAL, "VirtualSvrMgr", 0);
    return ERROR_invalid_parameter;
  };
  std::ifstream input(settingsFile);
  // errno is read straight after the failed open, before another call can overwrite it.
  if (!input.is_open()) return refuse(std::generic_category().message(errno));
  filetransfer::HttpFtSettings settings;
  std::string problem;
  const ResultCode error = filetransfer::readHttpFtSettings(input, settings, &problem);
  if (error != ERROR_ok) return refuse(problem);
  // The settings are moved out, so they must not be read below this point. The manager is stored
  // before the capability is added, and a failure to add it is returned with the manager still in
  // place.
  m_HttpFileTransfer = std::make_shared<filetransfer::HTTP_FileTransfer_Manager>(std::move(settings.api),
                                                                                 std::move(settings.storageClasses));
  // The mark goes into the default properties from which servers are assembled, so this belongs
  // before any server is loaded.
  return addCapabilityExtension(m_DefaultProperties, "HTTPFT");
}
