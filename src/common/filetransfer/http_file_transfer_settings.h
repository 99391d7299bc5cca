#pragma once
// Settings of the external HTTP file service, read once at start from the ini
// file named by http_file_transfer_settings_file: where the service is, how
// long its tokens live, the key that signs them, and per storage class the
// quotas copied into each token (-1 = no limit).
//
// File layout: section "settings" with the keys "api url", "token duration
// seconds", "key name" and "key value" (base64); every other section is one
// storage class with "server store", "channel store", "user store" and
// "max file size", each optionally overridden for the special channels by the
// same key preceded by "avatars " or "icons ".
//
// Threads: plain values, read-only once the reader has filled them.

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "common/ids/result_code.h"

namespace filetransfer {

struct HttpFtQuota {
  int64_t serverStore = 0;
  int64_t channelStore = 0;
  int64_t userStore = 0;
  int64_t maxFileSize = 0;

  bool operator==(const HttpFtQuota&) const = default;
};

struct HttpFtStorageClass {
  std::string name;
  HttpFtQuota defaults;
  HttpFtQuota avatars;
  HttpFtQuota icons;
};

struct HttpFtApiSettings {
  std::string apiUrl;
  int32_t tokenDurationSeconds = 0;
  std::string keyName;
  std::vector<uint8_t> keyBytes;  // a secret: never logged
};

// The classes in the order of their sections, with an index by exact name.
class HttpFtStorageClasses {
 public:
  void add(HttpFtStorageClass storageClass);
  // nullptr when no class has exactly this name.
  const HttpFtStorageClass* find(const std::string& name) const;
  const std::vector<HttpFtStorageClass>& all() const { return m_Classes; }

 private:
  std::vector<HttpFtStorageClass> m_Classes;
  std::map<std::string, size_t> m_Index;
};

struct HttpFtSettings {
  HttpFtApiSettings api;
  HttpFtStorageClasses storageClasses;
};

// Reads the whole settings file. 0 with the filled settings, or ERROR_invalid_parameter (invalid
// parameter) with empty settings after an ERROR line on "HttpFtSettings",
// whose text also goes to `problem` when given.
ResultCode readHttpFtSettings(std::istream& input, HttpFtSettings& settings, std::string* problem = nullptr);

// Reads one quota set of a class section: the keys are prefixed by `prefix`
// and a blank unless the prefix is empty; absent keys take `defaults`. A value
// below -1 or not a 64-bit number throws (caught by readHttpFtSettings).
HttpFtQuota readStorageClass(const boost::property_tree::ptree& section, const std::string& sectionName,
                             const std::string& prefix, const HttpFtQuota& defaults);

}  // namespace filetransfer
