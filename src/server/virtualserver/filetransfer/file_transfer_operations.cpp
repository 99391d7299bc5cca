// The file operations of a virtual server and the registration of its
// transfers with the instance's file-transfer service.

#include "server/virtualserver/filetransfer/file_transfer_operations.h"

#include <boost/asio/ip/address.hpp>
#include <filesystem>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "common/chanclients/client.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/randomnumber.h"
#include "common/custom_file_helpers.h"
#include "common/filetransfer/file_list_manager.h"
#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "crypto/native_base64.h"
#include "log/log.h"
#include "server/database/property_rows.h"
#include "server/virtualserver/filetransfer/file_transfer_gates.h"
#include "server/virtualserver/filetransfer/file_transfer_event.h"
#include "server/virtualserver/server_services.h"
#include "server/virtualserver/files/server_files.h"
#include "server/virtualserver/traffic/server_traffic.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/clients/client_operations.h"
#include "thread/mutex.h"

using filetransfer::gates::avatarSuffix;
using filetransfer::gates::clientLogName;
using filetransfer::gates::InvokerView;
using filetransfer::gates::kAvatarPrefix;
using filetransfer::gates::sendToClient;
using filetransfer::gates::viewInvoker;

// Carries out the file commands of a virtual server and reports how transfers begin and end. A
// command takes the server lock, finds the file-transfer service and the invoker, and, if it names
// files, passes a permission gate and turns the virtual path into a place on disk. Uploads and
// downloads are only handed to the service here: a callback later sends the start line, and a
// transfer event brings the result, which is counted and, unless the transfer completed, reported.
// ServerQuery invokers get replies without the leading notify token, and their init command stays
// open until the transfer has started or been refused.
void filetransfer::gates::sendToClient(VirtualServer& server, const InvokerView& invoker, const CommandBuilder& line,
                                       uint32_t kind) {
  // Callers need not check this first: file info and file list may run for the server itself, and
  // the invoker of a transfer may have left before its start line is due. The line is then dropped
  // and nobody is told.
  if (!invoker.online) return;
  auto packet = VirtualServerBase::makeCommandPacket(line, invoker.clientId);
  if (!packet) return;
  server.sendCommandToClient(std::move(packet), kind, 0, invoker.connectionId);
}

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";

// compare clips the range to the length of the text, so a text shorter than the prefix is simply
// unequal: "/ic" tested for "/icon_" gives false and reads nothing past its end.
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The root for files that belong to no channel (channel id 0). Avatars lie directly in it and
// icons in its "icons" subfolder. It ends without a slash because the relative paths appended to
// it bring their own.
std::string internalDirectory(const VirtualServerBase& server) {
  return server.getVariableAsString(server_prop::virtualserver_filebase) + "/internal";
}

// The first 32 characters of the base64 text of 32 random bytes.
std::string makeTransferKey(ServerServices& manager) {
  // 32 bytes encode to 44 base64 characters, so the cut always has enough text and never reaches
  // the padding at the end. The 32 characters kept carry 6 bits each, 192 random bits in all.
  uint8_t bytes[32];
  getThreadRandomNumber(manager.randomGenerator()).getBytes(bytes, sizeof bytes);
  return nativeBase64Encode(bytes, sizeof bytes).substr(0, filetransfer::FileManager::kKeyLength);
}

// The ServerQuery command's closing ok, once its transfer has started or
// been refused.
void sendOkLine(VirtualServer& server, const InvokerView& invoker) {
  // Needed because an accepted init command returns an answered result for ServerQuery, which
  // leaves the closing line to be sent from here. Callers send their data line first, since this
  // one ends the reply.
  if (invoker.online) server.sendCommandResultToClient(invoker.clientId, CommandReply{});
}

// The status fields of a transfer that could not start or has ended.
void addStatusFields(CommandBuilder& line, bool withName, uint16_t clientftfid, ResultCode status, uint64_t size,
                     std::optional<uint32_t> failedPermission) {
  if (withName) line.addToken("notifystatusfiletransfer");
  line.addUShort("clientftfid", clientftfid);
  line.addUInt("status", status.code());
  std::string message = getErrorMessageText(status);
  // The permission is given twice, as a number in its own field and by name inside the message, so
  // the text has to be complete before msg is written. With any other status a permission passed
  // in is ignored.
  if (failedPermission && status == ERROR_insufficient_client_permissions) {
    line.addUInt("failed_permid", *failedPermission);
    message += " (failed on " + std::string(getPermissionName(*failedPermission)) + ")";
  }
  line.addKeyValue("msg", message, true);
  line.addUInt64("size", size);
}

void sendStatus(VirtualServer& server, const InvokerView& invoker, uint16_t clientftfid, ResultCode status,
                uint64_t size, uint32_t kind) {
  CommandBuilder line;
  std::optional<uint32_t> failed;
  // Only a permission refusal carries a permission worth naming; for other statuses the optional
  // stays empty and the failed_permid field is left out.
  if (status == ERROR_insufficient_client_permissions) failed = status.refusedPermission();
  addStatusFields(line, !invoker.isQuery, clientftfid, status, size, failed);
  sendToClient(server, invoker, line, kind);
}

// Both switches must be on: the flag of the place, which resolveFileStoragePath clears for
// avatars, and the server's own setting. Avatar transfers therefore stay out of the log even with
// logging enabled.
bool fileLogging(const VirtualServer& server, bool logFlag) {
  return logFlag && server.getVariableAsBool(server_prop::virtualserver_log_filetransfer);
}

// The start line of a transfer whose file is open, then (for ServerQuery)
// the command's closing line.
void sendTransferStart(const std::weak_ptr<VirtualServerBase>& weakServer, uint16_t clientId, uint64_t proto,
                       const std::string& key, const std::string& clientAddress, bool upload,
                       const filetransfer::File_Transfer_Immutable_Info& info,
                       const filetransfer::File_Transfer_Mutable_Info& state) {
  // The server may have been destroyed between the command and this callback. The locked pointer
  // keeps it alive until the function returns, and a failed lock gives a null pointer that
  // dynamic_cast passes on, so the one test below covers both cases.
  std::shared_ptr<VirtualServerBase> base = weakServer.lock();
  auto* server = dynamic_cast<VirtualServer*>(base.get());
  if (server == nullptr) return;
  filetransfer::FileManager* service = fileManagerOf(*server);
  if (service == nullptr) return;
  InvokerView invoker;
  {
    // The invoker is read again instead of being carried over from the command, since the client
    // may have left by now. The lock covers only this read; the line is built and sent from the
    // copied view.
    VirtualServerBase::ServerLock lock(*server);
    invoker = viewInvoker(*server, clientId);
  }
  CommandBuilder line;
  if (!invoker.isQuery) line.addToken(upload ? "notifystartupload" : "notifystartdownload");
  line.addUShort("clientftfid", state.client_transfer_id);
  line.addUShort("serverftfid", info.server_transfer_id);
  line.addKeyValue("ftkey", key, true);
  line.addInt("port", service->listenPort());
  boost::system::error_code parseError;
  const auto address = boost::asio::ip::make_address(clientAddress, parseError);
  // The ip field is optional. If the client's address does not parse, or the service returns no
  // addresses for it, the line still goes out with the port and the key.
  if (!parseError) {
    // The arrival address is the wildcard of the client's own family, so an IPv4 client is paired
    // with the IPv4 wildcard and an IPv6 client with the IPv6 one.
    const auto arrival = address.is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                         : boost::asio::ip::address(boost::asio::ip::address_v6::any());
    const std::string ip = service->formatListenAddresses(address, arrival);
    if (!ip.empty()) line.addKeyValue("ip", ip, true);
  }
  // The two directions need different figures: an uploader has to know from which byte to send, a
  // downloader how large the file on disk is.
  if (upload) {
    line.addUInt64("seekpos", state.seek_position);
  } else {
    line.addUInt64("size", state.disk_size);
  }
  line.addUInt64("proto", proto);
  sendToClient(*server, invoker, line, NOTIFY_REPLY);
  // Comes after the start line because the ok closes the command; a query reading up to the ok
  // would otherwise miss the key and the port.
  if (invoker.isQuery) sendOkLine(*server, invoker);
}

// After an internal file was deleted: a deleted avatar clears the owner's
// avatar flag, online (told to those who see the owner) or stored; a deleted
// icon is taken off everything that showed it. Channel files need nothing.
ResultCode onFileDeleted(VirtualServer& server, const InvokerView& invoker, uint64_t channelId, const std::string& path)
    REQUIRES(server.serverMutex()) {
  if (channelId != 0) return ERROR_ok;
  if (startsWith(path, "/icon_")) {
    server.files().removeDeletedIconReferences(path);
    return ERROR_ok;
  }
  if (!startsWith(path, kAvatarPrefix)) return ERROR_ok;
  ChanClients* tree = server.chanClients();
  std::string owner = avatarSuffix(path);
  uint64_t databaseId = 0;
  // An avatar name without a suffix means the invoker's own avatar, so the identity comes from the
  // view. The server itself may ask for deletions but, when not online, has no identity to fall
  // back on and must name an owner.
  if (owner.empty()) {
    if (!invoker.online) return ERROR_invalid_clientid;
    owner = invoker.uniqueId;
    databaseId = invoker.databaseId;
  } else {
    // A database id of 0 stands for an owner that could not be found, which also covers a server
    // without a client tree. The file is already deleted at this point; the error only reports
    // that no flag could be cleared.
    databaseId = tree != nullptr ? tree->getQueryClientDatabaseID(owner) : 0;
    if (databaseId == 0) return ERROR_invalid_clientid;
    if (server.getVariableAsBool(server_prop::virtualserver_log_client))
      logMessage(
          "avatar deleted from " + server.describeClientForLog(databaseId) + ", by client " + clientLogName(invoker),
          LOG_INFO, "VirtualServer", server.getServerID());
  }
  // One unique id can have several connections at once, and each of them holds its own copy of the
  // flag, so all are updated.
  std::vector<uint16_t> online;
  if (tree != nullptr) tree->getClientIDsByUniqueID(owner, online);
  for (uint16_t id : online) {
    // The file is gone either way; a client whose flag could not be cleared shows it until it changes again.
    if (const ResultCode cleared = server.clients().clientUpdate(id, "client_flag_avatar=", true); cleared.failed())
      logMessage("unable to clear the avatar flag of client " + std::to_string(id) + ": " + cleared.message(),
                 LOG_WARNING, "VirtualServer", server.getServerID());
  }
  // With the owner online, clientUpdate has dealt with the flag. The stored row is edited directly
  // only when no connection of the owner exists.
  if (!online.empty() || databaseId == 0) return ERROR_ok;
  Variables stored(clientPropertyPrototype());
  // An empty result set is accepted, and the save below then works from what the prototype
  // provides. Loading has to come before the flag is cleared, or the stored value would overwrite
  // the cleared one.
  if (const ResultCode error = loadPropertiesById(stored, PropertyTable::client, databaseId, server.getServerID());
      error != ERROR_ok && error != ERROR_database_empty_result_set)
    return error;
  stored.setTextVariable(client_prop::client_flag_avatar, "");
  return saveVariablesToDatabase(stored, PropertyTable::client, databaseId, server.getServerID());
}

}  // namespace

// Null has two causes, a server without a manager and a manager without a file-transfer service.
// Callers treat them alike: commands answer ERROR_not_implemented, and registration does nothing.
filetransfer::FileManager* fileManagerOf(VirtualServerBase& server) {
  ServerServices* manager = server.manager();
  return manager != nullptr ? manager->fileManager() : nullptr;
}

void registerFileTransferServer(VirtualServerBase& server) {
  filetransfer::FileManager* service = fileManagerOf(server);
  // An instance without a file-transfer service can still run virtual servers, so this is no error
  // and the bandwidth limits are simply not passed on.
  if (service == nullptr) return;
  service->addVirtualServer(server.getServerID());
  // The server was just added: its limits can't miss it.
  service
      ->setServerBandwidthLimits(server.getServerID(),
                                 {server.getVariableAsUInt64(server_prop::virtualserver_max_download_total_bandwidth),
                                  server.getVariableAsUInt64(server_prop::virtualserver_max_upload_total_bandwidth)})
      .ignore();
}

void unregisterFileTransferServer(VirtualServerBase& server) {
  if (filetransfer::FileManager* service = fileManagerOf(server)) service->removeVirtualServer(server.getServerID());
}

// Picks the storage directory and the path below it. Server base and channel directory requests go
// straight to the server's files and leave relativePath and logFlag untouched. A channel id other
// than 0 selects that channel's folder; id 0 selects the internal folder, where besides listing
// only avatars and icons are accepted. For example, "/icon_7" with id 0 keeps its relative path
// and gets the "internal/icons" directory. The form of the path is not checked here, so a caller
// must run checkVirtualPath on relativePath before using it on disk.
ResultCode resolveFileStoragePath(VirtualServer& server, uint16_t clientId, uint64_t channelId,
                                  const std::string& virtualPath, std::string& relativePath,
                                  std::string& storageDirectory, bool& logFlag, FileOperationKind mode)
    REQUIRES(server.serverMutex()) {
  if (mode == FileOperationKind::ServerBase || mode == FileOperationKind::ChannelDirectory)
    return server.files().getFileStoragePath(mode, channelId, storageDirectory);
  logFlag = true;
  // The default is the path as the client gave it. Only avatar uploads and avatar deletions
  // replace it further down.
  relativePath = virtualPath;
  if (channelId != 0) {
    ChanClients* tree = server.chanClients();
    Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
    if (channel == nullptr) return ERROR_invalid_channelid;
    storageDirectory = channel->getVariableAsString(channel_prop::channel_filepath);
    // A channel that exists but has no file path set has no file store, which gets its own error,
    // distinct from that of an unknown channel. Past this point the directory is never empty.
    return storageDirectory.empty() ? ERROR_channel_does_not_support_filetransfers : ERROR_ok;
  }
  if (mode == FileOperationKind::List) {
    storageDirectory = internalDirectory(server);
    return ERROR_ok;
  }
  // Channel id 0 holds only avatars and icons under fixed name patterns, so directories cannot be
  // made there and nothing can be renamed within it, into it or out of it.
  if (mode == FileOperationKind::CreateDirectory || mode == FileOperationKind::Rename) return ERROR_invalid_channelid;
  // An upload needs only the start "/avatar", because whatever follows is discarded and rebuilt
  // from the invoker's unique id. The other modes test the full prefix, since the part after it
  // can tell whose avatar is meant.
  if (startsWith(virtualPath, mode == FileOperationKind::Upload ? "/avatar" : kAvatarPrefix)) {
    logFlag = false;
    storageDirectory = internalDirectory(server);
    const InvokerView invoker = viewInvoker(server, clientId);
    unsigned int error = 0;
    if (mode == FileOperationKind::Upload) {
      // An avatar is always stored under its owner's own name.
      relativePath = "/avatar_" + uidToLetterId(invoker.uniqueId, &error);
    } else if (mode == FileOperationKind::Delete) {
      // The suffix is taken as the owner's unique id and converted to the letter form used in the
      // file name; without one, the invoker's own id is used. Whether the invoker may delete
      // another's avatar is the gate's decision, not this function's.
      const std::string owner = avatarSuffix(virtualPath);
      relativePath = "/avatar_" + uidToLetterId(owner.empty() ? invoker.uniqueId : owner, &error);
    }
    // Downloads and info requests convert nothing, so they arrive here with error still 0 and with
    // the requested path unchanged.
    return error != 0 ? ERROR_convert_error : ERROR_ok;
  }
  if (!startsWith(virtualPath, "/icon_")) return ERROR_invalid_parameter;
  storageDirectory = internalDirectory(server) + "/icons";
  return ERROR_ok;
}

// Resolves the path and then checks the resolved form, not the requested one, because that is what
// gets joined to the storage directory. Whatever the check objects to is reported as
// ERROR_invalid_file_path. A place may be used on disk only after this has returned ERROR_ok.
ResultCode placeFile(VirtualServer& server, uint16_t clientId, uint64_t channelId, const std::string& virtualPath,
                     FileOperationKind mode, FilePlace& place) REQUIRES(server.serverMutex()) {
  const ResultCode error = resolveFileStoragePath(server, clientId, channelId, virtualPath, place.relativePath,
                                                  place.storageDirectory, place.logFlag, mode);
  if (error != ERROR_ok) return error;
  return CustomFileHelpers::checkVirtualPath(place.relativePath) == ERROR_ok ? ERROR_ok : ERROR_invalid_file_path;
}

namespace {
// Who may ask for a file operation: an online client only, or the server
// itself (client id 0) too.
enum class FileInvoker { onlineClient, clientOrServer };

// What every file operation starts with, under the server lock: the service
// and the invoker as the gates read it.
struct FileOperationStart {
  filetransfer::FileManager* service = nullptr;
  InvokerView view;
};

// ERROR_not_implemented without a file-transfer service, then
// ERROR_invalid_clientid for an invoker that is not online (unless it is the
// server itself and `who` lets the server ask).
ResultCode startFileOperation(VirtualServer& server, const FileTransferInvoker& invoker, FileInvoker who,
                              FileOperationStart& start) REQUIRES(server.serverMutex()) {
  start.service = fileManagerOf(server);
  if (start.service == nullptr) return ERROR_not_implemented;
  start.view = viewInvoker(server, invoker.clientId);
  // Id 0 passes only where the command allows it. Uploads and downloads do not, as their key has
  // to be sent to a connected client. When the server asks, the view may be that of nobody online,
  // and replies are then dropped in sendToClient.
  const bool serverAsks = invoker.clientId == 0 && who == FileInvoker::clientOrServer;
  return start.view.online || serverAsks ? ERROR_ok : ERROR_invalid_clientid;
}

// What the service calls once a transfer it accepted starts: the start line
// goes to the client while its server still exists.
auto transferStarter(VirtualServer& server, uint16_t clientId, uint64_t proto, const std::string& key,
                     const std::string& clientAddress, bool upload) {
  // The callback can outlive the command, so it holds copies of its strings and a weak reference
  // to the server: a waiting transfer does not keep a stopped server alive.
  std::weak_ptr<VirtualServerBase> weak = server.shared_from_this();
  return
      [weak, clientId, proto, key, clientAddress, upload](auto info, filetransfer::File_Transfer_Mutable_Info state) {
        sendTransferStart(weak, clientId, proto, key, clientAddress, upload, *info, state);
      };
}
}  // namespace

// An error from startFileOperation, or a refused overwrite, is returned as the command's result. A
// refusal by the upload gate, the placement or the service goes out as a status line under the
// client's own transfer id, and the command itself then returns ok.
ResultCode fileTransferInitUpload(VirtualServer& server, const FileTransferInvoker& invoker,
                                  const FileUploadRequest& request, const std::string& clientAddress) {
  VirtualServerBase::ServerLock lock(server);
  FileOperationStart start;
  if (const ResultCode error = startFileOperation(server, invoker, FileInvoker::onlineClient, start); error != ERROR_ok)
    return error;
  const InvokerView& view = start.view;
  FilePlace place;
  // These refer to fields of place and are empty until placeFile has filled them, so they may be
  // read only while error is still ERROR_ok.
  const std::string& relative = place.relativePath;
  const std::string& directory = place.storageDirectory;
  ResultCode error =
      filetransfer::gates::canUploadFile(server, invoker, request.name, request.size, request.cid, request.cpw);
  if (error == ERROR_ok)
    error = placeFile(server, invoker.clientId, request.cid, request.name, FileOperationKind::Upload, place);
  // Overwriting destroys the present file, so the invoker must also hold the right to delete it.
  // The resolved name is tested, since for an avatar it differs from the requested one. If no such
  // file exists, the upload right alone is enough.
  if (error == ERROR_ok && request.overwrite && CustomFileHelpers::isRegularFile(directory + relative)) {
    const FileDeleteRequest replaced{request.cid, request.cpw, {relative}};
    if (const ResultCode refused = filetransfer::gates::canDeleteFile(server, invoker, replaced); refused != ERROR_ok)
      return refused;
  }
  if (error == ERROR_ok) {
    const std::string key = makeTransferKey(*server.manager());
    // A missing proto counts as 0, so both cases set the last argument of initUpload to true, and
    // the start line reports 0.
    const uint64_t proto = request.proto.value_or(0);
    // The same key goes to the service and into the callback, so the key the client is told is the
    // one the service holds for this transfer. The path is split because the service takes the
    // directory and the bare file name separately.
    error = start.service->initUpload(
        directory + CustomFileHelpers::getDirectoryPart(relative), CustomFileHelpers::getFileNamePart(relative),
        server.getServerID(), invoker.clientId, clientAddress,
        {.overwrite = request.overwrite, .resume = request.resume}, request.clientftfid, request.size, key,
        transferStarter(server, invoker.clientId, proto, key, clientAddress, true), proto == 0);
    if (error == ERROR_ok) {
      if (fileLogging(server, place.logFlag))
        logMessage("file upload to (id:" + std::to_string(request.cid) + "), '" + relative + "' by client " +
                       clientLogName(view),
                   LOG_INFO, kLogChannel, server.getServerID());
      // Success here means only that the service accepted the transfer. For ServerQuery the result
      // is marked answered, and the closing ok follows from sendTransferStart, or from
      // deliverFileTransferResult if the transfer is refused before its announcement.
      return view.isQuery ? ResultCode::answered(ERROR_ok) : ResultCode(ERROR_ok);
    }
  }
  sendStatus(server, view, request.clientftfid, error, 0, NOTIFY_REPLY);
  return ERROR_ok;
}

// Follows the same course as an upload without the overwrite check: early errors are the command's
// result, while refusals by the gate, the placement or the service become a status line and the
// command returns ok.
ResultCode fileTransferInitDownload(VirtualServer& server, const FileTransferInvoker& invoker,
                                    const FileDownloadRequest& request, const std::string& clientAddress) {
  VirtualServerBase::ServerLock lock(server);
  FileOperationStart start;
  if (const ResultCode error = startFileOperation(server, invoker, FileInvoker::onlineClient, start); error != ERROR_ok)
    return error;
  const InvokerView& view = start.view;
  FilePlace place;
  ResultCode error = filetransfer::gates::canDownloadFile(server, invoker, request.name, request.cid, request.cpw);
  if (error == ERROR_ok)
    error = placeFile(server, invoker.clientId, request.cid, request.name, FileOperationKind::Download, place);
  if (error == ERROR_ok) {
    const std::string key = makeTransferKey(*server.manager());
    const uint64_t proto = request.proto.value_or(0);
    const std::string directoryPart = CustomFileHelpers::getDirectoryPart(place.relativePath);
    const std::string name = CustomFileHelpers::getFileNamePart(place.relativePath);
    // The key is shared with the callback, as for uploads. The requested seek position goes to the
    // service with it, so a download can begin in the middle of the file.
    error = start.service->initDownload(place.storageDirectory + directoryPart, name, server.getServerID(),
                                        invoker.clientId, clientAddress, request.clientftfid, request.seekpos, key,
                                        transferStarter(server, invoker.clientId, proto, key, clientAddress, false),
                                        proto == 0);
    if (error == ERROR_ok) {
      if (fileLogging(server, place.logFlag))
        logMessage("file download from (id:" + std::to_string(request.cid) + "), '" + directoryPart + name +
                       "' by client " + clientLogName(view),
                   LOG_INFO, kLogChannel, server.getServerID());
      return view.isQuery ? ResultCode::answered(ERROR_ok) : ResultCode(ERROR_ok);
    }
  }
  sendStatus(server, view, request.clientftfid, error, 0, NOTIFY_REPLY);
  return ERROR_ok;
}

// Each entry is answered with a line of its own. The gate is given all entries before the first
// reply, but placement and disk errors show up one at a time: if the third of four entries is
// missing on disk, two replies have gone out before the command returns the error.
ResultCode fileTransferGetFileInfo(VirtualServer& server, const FileTransferInvoker& invoker,
                                   const std::vector<FileInfoEntry>& entries) {
  VirtualServerBase::ServerLock lock(server);
  FileOperationStart start;
  if (const ResultCode error = startFileOperation(server, invoker, FileInvoker::clientOrServer, start);
      error != ERROR_ok)
    return error;
  const InvokerView& view = start.view;
  if (const ResultCode error = filetransfer::gates::canBrowseFiles(server, invoker, entries); error != ERROR_ok)
    return error;
  for (const FileInfoEntry& entry : entries) {
    FilePlace place;
    if (const ResultCode error =
            placeFile(server, invoker.clientId, entry.cid, entry.name, FileOperationKind::Info, place);
        error != ERROR_ok)
      return error;
    const std::string& relative = place.relativePath;
    uint32_t error = ERROR_ok;
    const int64_t datetime = CustomFileHelpers::getFileDateTime(place.fullPath(), error);
    if (error != ERROR_ok) return error;
    const uint64_t size = CustomFileHelpers::getFileSize(place.fullPath(), error);
    if (error != ERROR_ok) return error;
    CommandBuilder line;
    if (!view.isQuery) line.addToken("notifyfileinfo");
    line.addUInt64("cid", entry.cid);
    line.addKeyValue("name", relative, true);
    line.addUInt64("size", size);
    line.addKeyValue("datetime", std::to_string(datetime), false);
    sendToClient(server, view, line, NOTIFY_REPLY);
  }
  return ERROR_ok;
}

// Answers with one list of all entries, followed by a separate finishing line. An unreadable
// directory returns the error of the read, and a readable one without entries returns
// ERROR_database_empty_result_set; neither sends a list or a finishing line.
ResultCode fileTransferGetFileList(VirtualServer& server, const FileTransferInvoker& invoker,
                                   const FileListRequest& request) {
  VirtualServerBase::ServerLock lock(server);
  FileOperationStart start;
  if (const ResultCode error = startFileOperation(server, invoker, FileInvoker::clientOrServer, start);
      error != ERROR_ok)
    return error;
  const InvokerView& view = start.view;
  if (const ResultCode error = filetransfer::gates::canBrowseDirectory(server, invoker, request.cid, request.cpw);
      error != ERROR_ok)
    return error;
  FilePlace place;
  if (const ResultCode error =
          placeFile(server, invoker.clientId, request.cid, request.path, FileOperationKind::List, place);
      error != ERROR_ok)
    return error;
  uint32_t error = ERROR_ok;
  const std::string fullPath = place.fullPath();
  const std::vector<FileListEntry> entries = FileListManager::getFileList(fullPath, error);
  if (error != ERROR_ok) return error;
  if (entries.empty()) return ERROR_database_empty_result_set;
  // The service receives the directory with a closing slash, added only if absent, so ".../docs"
  // and ".../docs/" ask the same question and a neighbour such as ".../docs2" does not share the
  // prefix. Reading back() is valid because a placed path has a storage directory that is not
  // empty.
  const std::string prefix = fullPath.back() == '/' ? fullPath : fullPath + "/";
  const auto running = start.service->collectActiveFiles(server.getServerID(), prefix);
  CommandBuilder list;
  if (!view.isQuery) list.addToken("notifyfilelist");
  // The channel, the path and the optional return code are written once, ahead of the first entry,
  // and are not repeated for the entries after it.
  list.addUInt64("cid", request.cid);
  list.addKeyValue("path", request.path, true);
  if (request.returnCode) list.addKeyValue("return_code", *request.returnCode, true);
  for (const FileListEntry& entry : entries) {
    list.addKeyValue("name", entry.name, true);
    list.addUInt64("size", entry.size);
    list.addKeyValue("datetime", std::to_string(entry.datetime), false);
    list.addUInt("type", entry.type);
    // The running transfers are looked up by bare file name, which works because only this
    // directory was asked for. Entries without a match carry no incompletesize field at all,
    // rather than a zero.
    if (const auto upload = running.find(entry.name); upload != running.end())
      list.addUInt64("incompletesize", upload->second.disk_size);
    list.nextRecord();
  }
  sendToClient(server, view, list, NOTIFY_REPLY);
  // The channel and the path are repeated so that a client with several listings open can tell
  // which one has ended. Unlike the list, this line has its token for every invoker and goes out
  // as NOTIFY_VOICE_ONLY.
  CommandBuilder finished("notifyfilelistfinished");
  finished.addUInt64("cid", request.cid);
  finished.addKeyValue("path", request.path, true);
  sendToClient(server, view, finished, NOTIFY_VOICE_ONLY);
  return ERROR_ok;
}

namespace {
// A name of a delete placed; "/", the channel's whole folder, is no name to delete.
ResultCode placeDeletable(VirtualServer& server, uint16_t clientId, uint64_t channelId, const std::string& name,
                          FilePlace& place) REQUIRES(server.serverMutex()) {
  if (const ResultCode error = placeFile(server, clientId, channelId, name, FileOperationKind::Delete, place);
      error != ERROR_ok)
    return error;
  // The test is made on the placed path, the one that would be joined to the storage directory and
  // deleted.
  return place.relativePath == "/" ? ERROR_invalid_file_path : ERROR_ok;
}

// ERROR_file_already_in_use when any name of the delete is, or holds, a file
// of a running transfer: the whole delete is refused before anything goes. A
// name that cannot be placed is skipped here; it fails in its turn, after the
// names before it were deleted.
ResultCode refuseNamesInUse(VirtualServer& server, const filetransfer::FileManager& service, uint16_t clientId,
                            const FileDeleteRequest& request) REQUIRES(server.serverMutex()) {
  for (const std::string& name : request.names) {
    FilePlace place;
    if (placeDeletable(server, clientId, request.cid, name, place) != ERROR_ok) continue;
    if (service.isPathInUse(server.getServerID(), place.fullPath())) return ERROR_file_already_in_use;
  }
  return ERROR_ok;
}
}  // namespace

// Goes over the names twice: first to see that none is in use, then to delete them one by one. The
// second pass does not undo anything. If the second of three names does not exist, the first is
// already gone, the third is left alone and the command returns the error.
ResultCode fileTransferDeleteFile(VirtualServer& server, const FileTransferInvoker& invoker,
                                  const FileDeleteRequest& request) {
  VirtualServerBase::ServerLock lock(server);
  FileOperationStart start;
  if (const ResultCode error = startFileOperation(server, invoker, FileInvoker::clientOrServer, start);
      error != ERROR_ok)
    return error;
  const InvokerView& view = start.view;
  if (const ResultCode error = filetransfer::gates::canDeleteFile(server, invoker, request); error != ERROR_ok)
    return error;
  if (const ResultCode error = refuseNamesInUse(server, *start.service, invoker.clientId, request); error != ERROR_ok)
    return error;
  for (const std::string& name : request.names) {
    FilePlace place;
    if (const ResultCode error = placeDeletable(server, invoker.clientId, request.cid, name, place); error != ERROR_ok)
      return error;
    const std::string fullPath = place.fullPath();
    if (!CustomFileHelpers::isRegularFile(fullPath) && !CustomFileHelpers::isDirectory(fullPath))
      return ERROR_invalid_file_path;
    // Only here does the disk change. The log line and the avatar or icon cleanup come after it,
    // so neither happens for a file that could not be deleted.
    if (!CustomFileHelpers::deleteFile(fullPath)) return ERROR_file_input_output_error;
    if (fileLogging(server, place.logFlag))
      logMessage("file deleted from (id:" + std::to_string(request.cid) + "), '" + fullPath + "' by client " +
                     clientLogName(view),
                 LOG_INFO, kLogChannel, server.getServerID());
    // Gets the name as requested, not the resolved path. onFileDeleted reads the suffix as a
    // unique id and an empty one as the invoker's own avatar, while the resolved path holds the
    // converted letter form.
    if (const ResultCode error = onFileDeleted(server, view, request.cid, name); error != ERROR_ok) return error;
  }
  return ERROR_ok;
}

ResultCode fileTransferCreateDir(VirtualServer& server, const FileTransferInvoker& invoker,
                                 const FileCreateDirRequest& request) {
  VirtualServerBase::ServerLock lock(server);
  FileOperationStart start;
  if (const ResultCode error = startFileOperation(server, invoker, FileInvoker::clientOrServer, start);
      error != ERROR_ok)
    return error;
  const InvokerView& view = start.view;
  if (const ResultCode error = filetransfer::gates::canCreateDirectory(server, invoker, request.cid, request.cpw);
      error != ERROR_ok)
    return error;
  FilePlace place;
  if (const ResultCode error =
          placeFile(server, invoker.clientId, request.cid, request.dirname, FileOperationKind::CreateDirectory, place);
      error != ERROR_ok)
    return error;
  const std::string fullPath = place.fullPath();
  const ResultCode created = CustomFileHelpers::createDirectory(fullPath);
  // An existing directory or file keeps its own error so that the client can tell it apart; every
  // other cause is reported as an invalid path.
  if (created == ERROR_file_already_exists) return created;
  if (created != ERROR_ok) return ERROR_invalid_file_path;
  if (fileLogging(server, place.logFlag))
    logMessage("file directory '" + fullPath + "' created by client " + clientLogName(view) +
                   " in (id:" + std::to_string(request.cid) + ")",
               LOG_INFO, kLogChannel, server.getServerID());
  return ERROR_ok;
}

// Source and target are resolved separately, as they may lie in different channels with different
// folders. Channel id 0 on either side fails in the resolver with ERROR_invalid_channelid.
// Everything is checked under the server lock before the one call that changes the disk.
ResultCode fileTransferRenameFile(VirtualServer& server, const FileTransferInvoker& invoker,
                                  const FileRenameRequest& request) {
  VirtualServerBase::ServerLock lock(server);
  FileOperationStart start;
  if (const ResultCode error = startFileOperation(server, invoker, FileInvoker::clientOrServer, start);
      error != ERROR_ok)
    return error;
  const InvokerView& view = start.view;
  if (const ResultCode error = filetransfer::gates::canRenameFile(server, invoker, request); error != ERROR_ok)
    return error;
  std::string sourceRelative, sourceDirectory, targetRelative, targetDirectory;
  bool logFlag = false, targetLogFlag = false;
  if (const ResultCode error =
          resolveFileStoragePath(server, invoker.clientId, request.cid, request.oldname, sourceRelative,
                                 sourceDirectory, logFlag, FileOperationKind::Rename);
      error != ERROR_ok)
    return error;
  // Without a target channel the file stays in its own channel and only its path changes.
  if (const ResultCode error =
          resolveFileStoragePath(server, invoker.clientId, request.tcid.value_or(request.cid), request.newname,
                                 targetRelative, targetDirectory, targetLogFlag, FileOperationKind::Rename);
      error != ERROR_ok)
    return error;
  if (CustomFileHelpers::checkVirtualPath(sourceRelative) != ERROR_ok ||
      CustomFileHelpers::checkVirtualPath(targetRelative) != ERROR_ok)
    return ERROR_invalid_file_path;
  // "/" is a channel's whole folder: moving it would leave that channel without its file store.
  if (sourceRelative == "/" || targetRelative == "/") return ERROR_invalid_file_path;
  const std::string source = sourceDirectory + sourceRelative;
  const std::string target = targetDirectory + targetRelative;
  // Either end may belong to a running transfer: moving the source would pull the file away from
  // it, and writing to the target would collide with the file it works on.
  if (start.service->isPathInUse(server.getServerID(), source) ||
      start.service->isPathInUse(server.getServerID(), target))
    return ERROR_file_already_in_use;
  // Tested beforehand because a rename on POSIX systems may silently replace an empty directory
  // when the source is a directory too.
  if (CustomFileHelpers::isDirectory(target)) return ERROR_file_already_exists;
  std::error_code renameError;
  // The overload with an error code does not throw, so a failure becomes an ordinary result. That
  // includes a move between channel folders on different file systems, which a plain rename cannot
  // do.
  std::filesystem::rename(source, target, renameError);
  if (renameError) return ERROR_file_input_output_error;
  if (fileLogging(server, logFlag))
    logMessage("file renamed/moved from (id:" + std::to_string(request.cid) + "), '" + source + "' to (id:" +
                   std::to_string(request.tcid.value_or(0)) + "), '" + target + "' by client " + clientLogName(view),
               LOG_INFO, kLogChannel, server.getServerID());
  return ERROR_ok;
}

// Works in two separate lock scopes. The first checks the invoker and picks up the service, the
// cancellation runs with the server unlocked, and the lock is taken again only if a status has to
// be sent.
ResultCode fileTransferStop(VirtualServer& server, const FileTransferInvoker& invoker, const FileStopRequest& request) {
  filetransfer::FileManager* service = nullptr;
  {
    VirtualServerBase::ServerLock lock(server);
    FileOperationStart start;
    if (const ResultCode error = startFileOperation(server, invoker, FileInvoker::clientOrServer, start);
        error != ERROR_ok)
      return error;
    if (invoker.clientId == 0) return ERROR_ok;  // status ERROR_invalid_clientid, addressed to nobody
    service = start.service;
  }
  // Ending a transfer closes its socket and file (an upload's file may go
  // too): done by the service under its own lock, not under the server's.
  if (service->cancelTransfer(request.serverftfid, server.getServerID(), invoker.clientId, request.deleteFile))
    return ERROR_ok;
  // Reached only when the service cancelled nothing. The view is read anew because the client may
  // have left while the lock was released. The client still gets a canceled status under its own
  // transfer id.
  VirtualServerBase::ServerLock lock(server);
  const InvokerView view = viewInvoker(server, invoker.clientId);
  sendStatus(server, view, request.clientftfid, ERROR_file_transfer_canceled, 0, NOTIFY_REPLY);
  return ERROR_ok;
}

ResultCode fileTransferList(VirtualServer& server, const FileTransferInvoker& invoker) {
  VirtualServerBase::ServerLock lock(server);
  FileOperationStart start;
  if (const ResultCode error = startFileOperation(server, invoker, FileInvoker::clientOrServer, start);
      error != ERROR_ok)
    return error;
  const InvokerView& view = start.view;
  filetransfer::FileManager* service = start.service;
  if (const ResultCode error = filetransfer::gates::canListFileTransfers(server, invoker); error != ERROR_ok)
    return error;
  // Taken once, so the speeds and run times of all transfers in the list refer to the same moment.
  const int64_t now = service->now();
  CommandBuilder list;
  if (!view.isQuery) list.addToken("notifyfiletransferlist");
  for (const filetransfer::TransferListItem& item : service->listTransfers(server.getServerID())) {
    // A transfer's figures are read under the service's mutex, held for one item at a time. The
    // server lock is already held, so the order is server first, then service; code that takes
    // them the other way round could deadlock with this loop.
    LockGuard<Mutex> serviceLock(service->mutex());
    const auto& info = item.transfer->immutable();
    const auto& state = item.transfer->mutableInfo();
    // The side is seen from the server: if the server is sending, the client is downloading. This
    // picks the sender value, 1 for a download and 0 for an upload, and decides whether the sent
    // or the received rates are reported.
    const bool download = info.sending_side == commonlib::Sending_Side::LOCAL_IS_SENDING;
    std::string path = info.directory;
    // Drops a single closing separator of either kind, so ".../docs/" is listed as ".../docs"; the
    // file name follows in its own field.
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    const bandwidth::BandwidthRates rates = item.transfer->stats().compute(now);
    list.addUShort("clid", item.clientId);
    list.addKeyValue("path", path, true);
    list.addKeyValue("name", info.name, true);
    list.addUInt64("size", state.total_size);
    list.addUInt64("sizedone", state.transferred);
    list.addUShort("clientftfid", state.client_transfer_id);
    list.addUShort("serverftfid", info.server_transfer_id);
    list.addUInt("sender", download ? 1 : 0);
    list.addUInt("status", static_cast<uint32_t>(state.state));
    list.addFloat("current_speed", static_cast<float>(download ? rates.shortRateSent : rates.shortRateReceived));
    list.addFloat("average_speed", static_cast<float>(download ? rates.averageRateSent : rates.averageRateReceived));
    list.addUInt64("runtime", rates.runTimeSeconds);
    list.nextRecord();
  }
  if (list.isSingleToken()) return ERROR_database_empty_result_set;
  sendToClient(server, view, list, NOTIFY_REPLY);
  return ERROR_ok;
}

// Takes the outcome of a transfer, adds its bytes to the counters of the client and the server,
// and then tells the client unless the transfer completed. Counting comes first and applies to
// failed and cancelled transfers too, since their bytes were moved all the same.
void deliverFileTransferResult(VirtualServerBase& base, const FileTransferEvent& event) {
  auto* server = dynamic_cast<VirtualServer*>(&base);
  if (server == nullptr) return;
  const uint32_t status = event.status;
  const uint64_t diskSize = event.size;
  const uint16_t clientId = event.clientId;
  const uint16_t clientftfid = event.clientTransferId;
  const bool download = event.download;
  const uint64_t reached = event.transferred;
  const bool beforeAnnouncement = event.beforeAnnouncement;
  // The counters (and so the quotas that read them) take the bytes this
  // transfer sent or received, not the file position it reached: a resumed
  // upload or a download from a seek position moved less than that, and a
  // transfer refused before it started moved nothing.
  const uint64_t moved = event.moved;

  VirtualServerBase::ServerLock lock(*server);
  const InvokerView view = viewInvoker(*server, clientId);
  if (!view.online) return;
  // The client's figures in memory count the bytes either way; a refused
  // write of its stored ones is logged with its cause.
  if (view.treeClient != nullptr) {
    // The first argument takes uploaded bytes, the second downloaded ones, and one of them is
    // always 0. An upload of 5000 bytes resumed at 3000 has moved 2000 and is counted as (2000,
    // 0); a download that moved as much is (0, 2000).
    if (const ResultCode stored = view.treeClient->addTransferredBytes(download ? 0 : moved, download ? moved : 0);
        stored.failed())
      logMessage("unable to store the transferred bytes of client(cldbid: " +
                     std::to_string(view.treeClient->getDatabaseID()) + "): " + stored.message(),
                 LOG_WARNING, "FileTransfer", server->getServerID());
  }
  // The server's counters likewise: stored, so the monthly quota and the
  // totals survive a restart.
  if (const ResultCode stored = server->traffic().addTransferredBytes(download ? 0 : moved, download ? moved : 0);
      stored.failed())
    logMessage(std::string("unable to store the transferred bytes of the server: ") + stored.message(), LOG_WARNING,
               "FileTransfer", server->getServerID());
  // A completed transfer is counted above but gets no status line from here.
  if (status == ERROR_file_transfer_complete) return;
  // For a file that already exists, the client is told the size on disk; otherwise it is told the
  // position reached. A transfer broken off at 3000 of 5000 bytes reports 3000.
  const uint64_t size = status == ERROR_file_already_exists ? diskSize : reached;
  // A query whose transfer failed before its start line still has its command open, so the status
  // goes out as the reply and the ok closes it. After the start line the command has already been
  // closed by sendTransferStart, and a second ok would answer nothing.
  if (view.isQuery && beforeAnnouncement && status != ERROR_ok) {
    sendStatus(*server, view, clientftfid, status, size, NOTIFY_REPLY);
    sendOkLine(*server, view);
  } else {
    sendStatus(*server, view, clientftfid, status, size, NOTIFY_VOICE_ONLY);
  }
}
