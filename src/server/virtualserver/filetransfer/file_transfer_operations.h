#pragma once
// The virtual server's side of the file store: the rights a client needs
// (the gates), where a file lives on disk, the file operations themselves,
// the registration of transfers with the instance's file-transfer service,
// the start notification once a transfer's file is open, and the end report
// with its byte accounting.
//
// Every path a client names is checked as a virtual path (starting with "/",
// no "..", "//", "." components or backslashes) before it is joined to a
// storage directory, so no request reaches outside the server's file base.
//
// Threads: the operations take the server's ServerLock for their whole run;
// ftstop also takes the service's mutex inside it. The start callbacks run
// on the service's I/O thread and take the lock only to send.

#include <cstdint>
#include <string>

#include "common/ids/result_code.h"
#include "server/virtualserver/filetransfer/file_transfer_requests.h"
#include "server/virtualserver/files/file_operation_kind.h"
#include "server/virtualserver/virtualserver_kl3.h"

class VirtualServerBase;
struct FileTransferEvent;

namespace filetransfer {
class FileManager;
}

// The file-transfer service of the server's manager; null when there is none.
filetransfer::FileManager* fileManagerOf(VirtualServerBase& server);

// Joins and leaves the service with the server's own bandwidth limits
// (called by the server's init and stop).
void registerFileTransferServer(VirtualServerBase& server);
void unregisterFileTransferServer(VirtualServerBase& server);

// Where a file named by a client lives: the relative (virtual) path, the storage directory it is appended to, and
// whether transfers of it are logged. ERROR_invalid_channelid, ERROR_channel_does_not_support_filetransfers,
// ERROR_invalid_parameter or ERROR_convert_error on failure.
ResultCode resolveFileStoragePath(VirtualServer& server, uint16_t clientId, uint64_t channelId,
                                  const std::string& virtualPath, std::string& relativePath,
                                  std::string& storageDirectory, bool& logFlag, FileOperationKind mode)
    REQUIRES(server.serverMutex());

// A file named by a client, placed: resolveFileStoragePath's result that also passed the virtual-path check.
struct FilePlace {
  std::string relativePath;
  std::string storageDirectory;
  bool logFlag = false;
  std::string fullPath() const { return storageDirectory + relativePath; }
};
// resolveFileStoragePath's error, else ERROR_invalid_file_path for a resolved path that is no virtual path.
ResultCode placeFile(VirtualServer& server, uint16_t clientId, uint64_t channelId, const std::string& virtualPath,
                     FileOperationKind mode, FilePlace& place) REQUIRES(server.serverMutex());

ResultCode fileTransferInitUpload(VirtualServer& server, const FileTransferInvoker& invoker,
                                  const FileUploadRequest& request, const std::string& clientAddress);
ResultCode fileTransferInitDownload(VirtualServer& server, const FileTransferInvoker& invoker,
                                    const FileDownloadRequest& request, const std::string& clientAddress);
ResultCode fileTransferGetFileInfo(VirtualServer& server, const FileTransferInvoker& invoker,
                                   const std::vector<FileInfoEntry>& entries);
ResultCode fileTransferGetFileList(VirtualServer& server, const FileTransferInvoker& invoker,
                                   const FileListRequest& request);
ResultCode fileTransferDeleteFile(VirtualServer& server, const FileTransferInvoker& invoker,
                                  const FileDeleteRequest& request);
ResultCode fileTransferCreateDir(VirtualServer& server, const FileTransferInvoker& invoker,
                                 const FileCreateDirRequest& request);
ResultCode fileTransferRenameFile(VirtualServer& server, const FileTransferInvoker& invoker,
                                  const FileRenameRequest& request);
ResultCode fileTransferStop(VirtualServer& server, const FileTransferInvoker& invoker, const FileStopRequest& request);
ResultCode fileTransferList(VirtualServer& server, const FileTransferInvoker& invoker);

// One end report of the service, handed over by the manager's tick: counts
// the bytes and tells the client unless the transfer completed. The event
// carries the report's values in the service's order (see the manager's
// status sink).
void deliverFileTransferResult(VirtualServerBase& server, const FileTransferEvent& event);
