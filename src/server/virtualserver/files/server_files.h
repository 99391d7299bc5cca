#pragma once
// Where the files of one virtual server live (its base and channel
// directories, the avatars), the making of those directories, and what
// follows a deleted icon file.
//
// Owned by its VirtualServer, which outlives it; holds no state of its own.
// createFileTransferDirectories and removeDeletedIconReferences take the
// server's ServerLock themselves; the path functions read properties and
// expect the caller to hold it. Calls the permission manager and the
// base's channel directories through the owner.

#include <cstdint>
#include <string>

#include "common/ids/result_code.h"
#include "server/virtualserver/files/file_operation_kind.h"

class VirtualServer;

class ServerFiles {
 public:
  explicit ServerFiles(VirtualServer& server) : m_Server(server) {}
  ServerFiles(const ServerFiles&) = delete;
  ServerFiles& operator=(const ServerFiles&) = delete;

  // Where files of a kind live: ServerBase the server's base directory,
  // ChannelDirectory a channel's. ERROR_invalid_parameter for other kinds.
  ResultCode getFileStoragePath(FileOperationKind kind, uint64_t channelId, std::string& storageDirectory) const;
  // 0: the server's base, "internal" and "internal/icons" directories, then
  // every channel's; otherwise that channel's. ERROR_invalid_file_path when one can't be made.
  ResultCode createFileTransferDirectories(uint64_t channelId);
  // The avatar file of an identity ("<file base>/internal/avatar_<letters>")
  // and its virtual path; ERROR_convert_error for a unique id without a letter form.
  ResultCode avatarFile(const std::string& uniqueId, std::string& virtualPath, std::string& fullPath) const;

  // After an icon file ("/icon_<id>") was deleted: the server icon, the
  // i_icon_id settings of clients, groups and channels holding that id, and
  // the icon properties of online clients and channels go back to 0. Sends
  // nothing. A name without a numeric id other than 0 changes nothing.
  void removeDeletedIconReferences(const std::string& fileName);

 private:
  VirtualServer& m_Server;
};
