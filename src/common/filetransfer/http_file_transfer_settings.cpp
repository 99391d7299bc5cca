/*
 * Parses the ini text into a local settings object and moves it to the caller once every value has
 * proved valid, so a bad file is never half applied. The service settings are read first, then the
 * signing key is decoded, then each remaining section becomes one storage class, read in three
 * passes so that avatars and icons inherit from the class's own quotas. The helpers signal a bad
 * value by throwing; the reader turns that, and the parser's own exceptions, into one logged line
 * and an error code.
 */
#include "common/filetransfer/http_file_transfer_settings.h"

#include <charconv>
#include <optional>
#include <stdexcept>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/crypt/common_crypt_functions.h"
#include "common/ids/error_codes.h"
#include "log/log.h"

namespace filetransfer {
namespace {

constexpr const char* kChannel = "HttpFtSettings";

// A bad value found by this reader; the key is "section.key".
class SettingsError : public std::runtime_error {
 public:
  SettingsError(const std::string& text, std::string key, std::optional<std::string> value)
      : std::runtime_error(text), key(std::move(key)), value(std::move(value)) {}
  std::string key;
  std::optional<std::string> value;
};

// The whole text has to be one number in range: "3600" passes, while "3600s" stops short of the
// end and is refused, as are an empty text, a leading blank or a plus sign.
template <typename Number>
Number toNumber(const std::string& text, const std::string& key) {
  Number number{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc() || stop != end) throw SettingsError("invalid number", key, text);
  return number;
}

}  // namespace

void HttpFtStorageClasses::add(HttpFtStorageClass storageClass) {
  // The index keeps positions, not pointers, because growing the vector may move the classes; for
  // the same reason a pointer from find() holds only until the next add(). The position and name
  // must be taken before the push, which changes the size and moves the name away.
  m_Index[storageClass.name] = m_Classes.size();
  m_Classes.push_back(std::move(storageClass));
}

const HttpFtStorageClass* HttpFtStorageClasses::find(const std::string& name) const {
  const auto found = m_Index.find(name);
  return found == m_Index.end() ? nullptr : &m_Classes[found->second];
}

HttpFtQuota readStorageClass(const boost::property_tree::ptree& section, const std::string& sectionName,
                             const std::string& prefix, const HttpFtQuota& defaults) {
  const auto read = [&](const char* name, int64_t fallback) {
    const std::string key = prefix.empty() ? name : prefix + " " + name;
    // Looked up as one name: class names may hold a full stop.
    const auto found = section.find(key);
    if (found == section.not_found()) return fallback;
    const std::string fullKey = sectionName + "." + key;
    const auto value = toNumber<int64_t>(found->second.data(), fullKey);
    if (value < -1) throw SettingsError("invalid value", fullKey, std::to_string(value));
    return value;
  };
  HttpFtQuota quota;
  quota.serverStore = read("server store", defaults.serverStore);
  quota.channelStore = read("channel store", defaults.channelStore);
  quota.userStore = read("user store", defaults.userStore);
  quota.maxFileSize = read("max file size", defaults.maxFileSize);
  return quota;
}

ResultCode readHttpFtSettings(std::istream& input, HttpFtSettings& settings, std::string* problem) {
  settings = HttpFtSettings{};
  const auto refuse = [problem](const std::string& text) {
    logMessage(text, LOG_ERROR, kChannel, 0);
    if (problem != nullptr) *problem = text;
    return ERROR_invalid_parameter;
  };
  HttpFtSettings read;
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(input, tree);
    read.api.apiUrl = tree.get<std::string>("settings.api url");
    read.api.tokenDurationSeconds =
        toNumber<int32_t>(tree.get<std::string>("settings.token duration seconds"), "settings.token duration seconds");
    read.api.keyName = tree.get<std::string>("settings.key name");
    const std::string keyText = tree.get<std::string>("settings.key value");

    // Decoded base64 is never longer than its text, so the text's size is room enough; the buffer
    // is cut to the real length after decoding.
    read.api.keyBytes.resize(keyText.size());
    int decodeError = 0;
    const size_t length = cryptBase64Decode(keyText.data(), keyText.size(), read.api.keyBytes.data(),
                                            read.api.keyBytes.size(), &decodeError);
    if (decodeError != 0) {
      return refuse("Error during base64 decode of http setting key value");
    }
    read.api.keyBytes.resize(length);

    for (const auto& [name, section] : tree) {
      if (name == "settings") continue;
      HttpFtStorageClass storageClass;
      storageClass.name = name;
      storageClass.defaults = readStorageClass(section, name, "", HttpFtQuota{});
      // The fallback is the class's own set, not zero: with "user store" 100 and no "avatars user
      // store", avatars get 100 too. Icons do not inherit from avatars.
      storageClass.avatars = readStorageClass(section, name, "avatars", storageClass.defaults);
      storageClass.icons = readStorageClass(section, name, "icons", storageClass.defaults);
      read.storageClasses.add(std::move(storageClass));
    }
  } catch (const SettingsError& error) {
    // This handler has to stand before the general one, which would also match this type and lose
    // the key and value.
    std::string text = error.what();
    text += " (key: " + error.key + ")";
    if (error.value) text += " (Value: \"" + *error.value + "\")";
    return refuse(text);
  } catch (const std::exception& error) {
    // The property-tree library's own errors already name the path or line.
    return refuse(error.what());
  }
  settings = std::move(read);
  return ERROR_ok;
}

}  // namespace filetransfer
