// ftinitupload, ftinitdownload, ftstop, ftgetfilelist, ftgetfileinfo,
// ftdeletefile, ftcreatedir, ftrenamefile, ftlist and
// ftgetchannelfilehttptoken: each reads its parameters into a request and
// hands it to the selected server's file operation, whose code closes the
// command. Voice clients and ServerQuery sessions use the same handlers.

#include <optional>

#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/register_query_commands.h"
#include "server/virtualserver/filetransfer/file_transfer_operations.h"
#include "server/virtualserver/filetransfer/http_file_token.h"
#include "common/filetransfer/http_file_transfer_manager.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_fwd.h"

namespace {

using Reader = ParameterReader;

// The invoker of the command: its client id and how its permissions resolve
// (instance rights of a logged-in query session first, then the server's).
FileTransferInvoker invokerOf(ServerParser& parser, const CommandInvoker& invoker, TransmissionReceiveBase& receive,
                              VirtualServer& server) {
  // Built anew for each command, so a client id or login that changed since the last command is
  // picked up.
  FileTransferInvoker transferInvoker;
  transferInvoker.clientId = invoker.clientId;
  // Resolved once here and copied into the callable below, so every permission asked during the
  // command is judged against the same instance login.
  const uint64_t instanceDbId = parser.getInstanceClientDbId(invoker, receive);
  // The parser and the server are captured by reference, the two ids by value. The callable is
  // therefore usable only while both objects live; each handler's own shared_ptr keeps the server
  // alive during the call.
  transferInvoker.permission = [&parser, &server, clientId = invoker.clientId, instanceDbId](
                                   uint32_t permissionId, std::optional<uint64_t> channelId) {
    // The optional channel is handed on as given, so one callable answers both server-wide and
    // channel-specific questions.
    return parser.clientPermissionValue(clientId, instanceDbId, &server, permissionId, channelId);
  };
  return transferInvoker;
}

// The common head of every handler: the service, then the selected server.
ResultCode selectServer(ServerParser& parser, uint64_t serverId, std::shared_ptr<VirtualServer>& server) {
  // Tested before the server lookup, so without a file manager the answer is ERROR_not_implemented
  // even when no server is selected.
  if (parser.manager().fileManager() == nullptr) return ERROR_not_implemented;
  server = parser.manager().getServer(serverId);
  return server ? ERROR_ok : ERROR_invalid_serverid;
}

// The peer's IP address as text, without the port. A failed conversion gives an empty string
// instead of an exception, and callers treat empty as an error.
std::string peerAddress(const CommandInvoker& invoker) {
  boost::system::error_code error;
  std::string text = invoker.peer.address().to_string(error);
  return error ? std::string() : text;
}

// Opens an upload. Parameters are read in full before the address is looked at, so a malformed
// command is reported as such first, and the file operation is called only with a complete
// request.
ResultCode cmdInitUpload(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = selectServer(parser, serverId, server); error != ERROR_ok) return error;
  Reader read(command);
  FileUploadRequest request;
  request.clientftfid = read.u16("clientftfid");
  request.name = read.text("name");
  request.size = read.u64("size");
  request.cid = read.u64("cid");
  request.cpw = read.text("cpw");
  request.overwrite = read.flag("overwrite");
  request.resume = read.flag("resume");
  // Kept as an optional, so the file operation can tell an absent proto from one given as 0.
  request.proto = read.optional("proto", &Reader::u64);
  if (read.error() != ERROR_ok) return read.error();
  const std::string address = peerAddress(invoker);
  // The operation needs the peer's address, so a transfer is not started when there is none to
  // give it.
  if (address.empty()) return ERROR_file_input_output_error;
  return fileTransferInitUpload(*server, invokerOf(parser, invoker, receive, *server), request, address);
}

// Opens a download, along the same path as an upload. In place of size, overwrite and resume it
// takes a start offset.
ResultCode cmdInitDownload(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = selectServer(parser, serverId, server); error != ERROR_ok) return error;
  Reader read(command);
  FileDownloadRequest request;
  request.clientftfid = read.u16("clientftfid");
  request.name = read.text("name");
  request.cid = read.u64("cid");
  request.cpw = read.text("cpw");
  // Required and unsigned: a download from the beginning has to send seekpos=0. The offset is not
  // compared with the file's size here.
  request.seekpos = read.u64("seekpos");
  request.proto = read.optional("proto", &Reader::u64);
  if (read.error() != ERROR_ok) return read.error();
  const std::string address = peerAddress(invoker);
  if (address.empty()) return ERROR_file_input_output_error;
  return fileTransferInitDownload(*server, invokerOf(parser, invoker, receive, *server), request, address);
}

// Ends a running transfer, named by the server's transfer id. No peer address is needed, as no
// connection is being prepared.
ResultCode cmdStop(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                   TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = selectServer(parser, serverId, server); error != ERROR_ok) return error;
  Reader read(command);
  FileStopRequest request;
  request.serverftfid = read.u16("serverftfid");
  // An absent clientftfid becomes 0, so the operation cannot tell it from a 0 that was sent.
  request.clientftfid = read.optional("clientftfid", &Reader::u16).value_or(0);
  request.deleteFile = read.flag("delete");
  if (read.error() != ERROR_ok) return read.error();
  return fileTransferStop(*server, invokerOf(parser, invoker, receive, *server), request);
}

// Asks for the entries under a path of one channel. The handler builds no reply of its own; it
// returns only the operation's code.
ResultCode cmdGetFileList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                          TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = selectServer(parser, serverId, server); error != ERROR_ok) return error;
  Reader read(command);
  FileListRequest request;
  request.cid = read.u64("cid");
  request.cpw = read.text("cpw");
  request.path = read.text("path");
  // Left empty when the client sent none, so that absence stays distinguishable from an empty
  // text.
  request.returnCode = read.optional("return_code", &Reader::text);
  if (read.error() != ERROR_ok) return read.error();
  return fileTransferGetFileList(*server, invokerOf(parser, invoker, receive, *server), request);
}

// Takes several files in one command, one per record. Each record names its own channel and
// password, so files from different channels can be asked for together.
ResultCode cmdGetFileInfo(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                          TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = selectServer(parser, serverId, server); error != ERROR_ok) return error;
  std::vector<FileInfoEntry> entries;
  ParameterRecordList records;
  records.assign(command);
  // Two records, cid=1 name=/a and cid=2 name=/b, each with a cpw, become two entries in that
  // order. An error in any record returns at once, before the operation has seen the earlier ones.
  while (ParameterParser* record = records.next()) {
    // A new reader for each record, so its error state and position belong to that record alone.
    Reader read(*record);
    FileInfoEntry entry;
    entry.cid = read.u64("cid");
    entry.cpw = read.text("cpw");
    entry.name = read.text("name");
    if (read.error() != ERROR_ok) return read.error();
    entries.push_back(std::move(entry));
  }
  return fileTransferGetFileInfo(*server, invokerOf(parser, invoker, receive, *server), entries);
}

// Deletes one or more files of a single channel. Unlike ftgetfileinfo, the channel and password
// are given once and hold for every name.
ResultCode cmdDeleteFile(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = selectServer(parser, serverId, server); error != ERROR_ok) return error;
  FileDeleteRequest request;
  ParameterRecordList records;
  records.assign(command);
  bool first = true;
  while (ParameterParser* record = records.next()) {
    Reader read(*record);
    // With cid=5 cpw= name=/a in the first record and name=/b in the second, the request holds
    // channel 5 and both names. A cid in a later record is not read, so it cannot redirect the
    // deletion to another channel.
    if (first) {
      request.cid = read.u64("cid");
      request.cpw = read.text("cpw");
      first = false;
    }
    std::string name = read.text("name");
    if (read.error() != ERROR_ok) return read.error();
    // Names are only collected in the loop. Deleting starts after the last record has parsed, so a
    // malformed third name leaves the first two files untouched.
    request.names.push_back(std::move(name));
  }
  return fileTransferDeleteFile(*server, invokerOf(parser, invoker, receive, *server), request);
}

// Creates a directory in one channel. All three parameters are required, and dirname is passed on
// without being altered here.
ResultCode cmdCreateDir(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = selectServer(parser, serverId, server); error != ERROR_ok) return error;
  Reader read(command);
  FileCreateDirRequest request;
  request.cid = read.u64("cid");
  request.cpw = read.text("cpw");
  request.dirname = read.text("dirname");
  if (read.error() != ERROR_ok) return read.error();
  return fileTransferCreateDir(*server, invokerOf(parser, invoker, receive, *server), request);
}

// Renames a file, or moves it to another channel when a target channel is given. The target's id
// and password are optional, but only as a pair.
ResultCode cmdRenameFile(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = selectServer(parser, serverId, server); error != ERROR_ok) return error;
  Reader read(command);
  FileRenameRequest request;
  request.cid = read.u64("cid");
  request.cpw = read.text("cpw");
  request.tcid = read.optional("tcid", &Reader::u64);
  const std::optional<std::string> targetPassword = read.optional("tcpw", &Reader::text);
  // tcid=7 without tcpw is refused, and so is tcpw without tcid; both or neither pass. The
  // reader's error is tested first so that a malformed tcid is reported as itself and not as a
  // missing parameter.
  if (read.error() == ERROR_ok && request.tcid.has_value() != targetPassword.has_value())
    return ERROR_missing_required_parameter;
  // After the pair check this fallback applies when no target was given, or when a read failed and
  // the request is about to be dropped.
  request.tcpw = targetPassword.value_or("");
  request.oldname = read.text("oldname");
  request.newname = read.text("newname");
  if (read.error() != ERROR_ok) return read.error();
  return fileTransferRenameFile(*server, invokerOf(parser, invoker, receive, *server), request);
}

// Lists transfers. It reads no parameters, so the unnamed parser argument is there only to fit the
// handler signature.
ResultCode cmdList(ServerParser& parser, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase& receive,
                   uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server;
  if (const ResultCode error = selectServer(parser, serverId, server); error != ERROR_ok) return error;
  return fileTransferList(*server, invokerOf(parser, invoker, receive, *server));
}

// Works without the instance's own file-transfer port: it needs the HTTP
// file-service settings instead. A channel target reads `cid` (an absent
// `cpw` is an empty password); otherwise `scid` must name avatars or icons.
ResultCode cmdChannelFileHttpToken(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                   TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  // selectServer is not used here, because it would refuse the command whenever the file manager
  // is absent.
  if (!parser.manager().httpFileTransferManager()) return ERROR_not_implemented;
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  Reader read(command);
  HttpTokenTarget target;
  // Presence decides, not the value: cid=0 still takes the channel branch. When cid is given, scid
  // is not read at all.
  if (const std::optional<uint64_t> cid = read.optional("cid", &Reader::u64)) {
    target.cid = *cid;
    target.cpw = read.text("cpw", "");
  } else if (read.error() == ERROR_ok) {
    // Reached only when cid is absent without an error. A malformed cid skips both branches and is
    // reported by the final check.
    target.scid = read.i32("scid");
    // The error is tested before the value, so an scid that failed to parse keeps its own code
    // instead of becoming ERROR_invalid_parameter.
    if (read.error() == ERROR_ok && *target.scid != filetransfer::kHttpFtAvatars &&
        *target.scid != filetransfer::kHttpFtIcons)
      return ERROR_invalid_parameter;
  }
  // Flattened to text here, unlike in ftgetfilelist: an absent return_code and an empty one look
  // the same to the token operation.
  const std::string returnCode = read.optional("return_code", &Reader::text).value_or("");
  if (read.error() != ERROR_ok) return read.error();
  return getChannelFileHttpToken(*server, invokerOf(parser, invoker, receive, *server), target, returnCode);
}

}  // namespace

// Ties each command word to its handler. The handlers keep nothing between commands: what they
// need comes from their arguments, and the server is looked up again each time.
void registerFileTransferCommands(ServerParser& parser) {
  parser.setCommandHandler("ftinitupload", cmdInitUpload);
  parser.setCommandHandler("ftinitdownload", cmdInitDownload);
  parser.setCommandHandler("ftstop", cmdStop);
  parser.setCommandHandler("ftgetfilelist", cmdGetFileList);
  parser.setCommandHandler("ftgetfileinfo", cmdGetFileInfo);
  parser.setCommandHandler("ftdeletefile", cmdDeleteFile);
  parser.setCommandHandler("ftcreatedir", cmdCreateDir);
  parser.setCommandHandler("ftrenamefile", cmdRenameFile);
  parser.setCommandHandler("ftlist", cmdList);
  parser.setCommandHandler("ftgetchannelfilehttptoken", cmdChannelFileHttpToken);
}
