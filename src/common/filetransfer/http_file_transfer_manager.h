#pragma once
// The instance's link to the external HTTP file service: its API settings and
// storage classes, kept for the life of the virtual-server manager.
//
// Threads: read-only after construction; any thread may read it.

#include <string>

#include "common/filetransfer/http_file_transfer_settings.h"

namespace filetransfer {

class HTTP_FileTransfer_Manager {
 public:
  HTTP_FileTransfer_Manager(HttpFtApiSettings api, HttpFtStorageClasses storageClasses)
      : m_Api(std::move(api)), m_StorageClasses(std::move(storageClasses)) {}

  const HttpFtApiSettings& apiSettings() const { return m_Api; }
  // nullptr when the settings file defines no class of this exact name.
  const HttpFtStorageClass* findStorageClass(const std::string& name) const { return m_StorageClasses.find(name); }

 private:
  const HttpFtApiSettings m_Api;
  const HttpFtStorageClasses m_StorageClasses;
};

}  // namespace filetransfer
