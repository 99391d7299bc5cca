// Where the avatar of a client identity lives on this server.

#include <string>

#include "common/crypt/common_crypt_functions.h"
#include "common/ids/error_codes.h"
#include "server/virtualserver/virtualserver_kl3.h"

// Both outputs are written only on success; a failed conversion leaves them as they were. The full
// path is the storage base for (0, 0), then "/internal", then the virtual path. Nothing here
// touches the disk.
uint32_t VirtualServer::avatarFile(const std::string& uniqueId, std::string& virtualPath,
                                   std::string& fullPath) const {
  unsigned int convertError = 0;
  const std::string letters = uidToLetterId(uniqueId, &convertError);
  if (convertError != 0) return ERROR_convert_error;
  std::string base;
  getFileStoragePath(0, 0, base);
  virtualPath = "/avatar_" + letters;
  fullPath = base + "/internal" + virtualPath;
  return ERROR_ok;
}
