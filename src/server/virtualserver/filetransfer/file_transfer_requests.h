#pragma once
// The request records of the file-transfer commands, as the command readers
// fill them, and the invoker the operations act for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct FileUploadRequest {
  uint16_t clientftfid = 0;
  std::string name;
  uint64_t size = 0;
  uint64_t cid = 0;
  std::string cpw;
  bool overwrite = false;
  bool resume = false;
  std::optional<uint64_t> proto;
};

struct FileDownloadRequest {
  uint16_t clientftfid = 0;
  std::string name;
  uint64_t cid = 0;
  std::string cpw;
  uint64_t seekpos = 0;
  std::optional<uint64_t> proto;
};

struct FileInfoEntry {
  uint64_t cid = 0;
  std::string cpw;
  std::string name;
};

struct FileListRequest {
  uint64_t cid = 0;
  std::string cpw;
  std::string path;
  std::optional<std::string> returnCode;
};

struct FileDeleteRequest {
  uint64_t cid = 0;
  std::string cpw;
  std::vector<std::string> names;
};

struct FileCreateDirRequest {
  uint64_t cid = 0;
  std::string cpw;
  std::string dirname;
};

struct FileRenameRequest {
  uint64_t cid = 0;
  std::string cpw;
  std::optional<uint64_t> tcid;  // with tcpw, or neither
  std::string tcpw;
  std::string oldname;
  std::string newname;
};

struct FileStopRequest {
  uint16_t serverftfid = 0;
  uint16_t clientftfid = 0;
  bool deleteFile = false;
};

// Who asks: a client of the server (0: the server itself) and how its
// permissions resolve (permission id, channel or none for its own channel).
struct FileTransferInvoker {
  uint16_t clientId = 0;
  std::function<int32_t(uint32_t permissionId, std::optional<uint64_t> channelId)> permission;
};
