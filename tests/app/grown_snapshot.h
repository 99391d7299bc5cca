#pragma once
// A server's snapshot text grown to many channels, for tests and benchmarks
// that need a large deploy: the default channel first, then blocks of a
// top-level channel and its 99 subchannels, each record as the server writes
// its default channel, named "<prefix> <n>".

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace grown_snapshot {

// One record's tokens, in order, by name.
struct Record {
  std::vector<std::string> names;
  std::map<std::string, std::string> values;  // name -> "=value" or "" for a bare name
  void set(const std::string& name, const std::string& value) {
    if (!values.contains(name)) names.push_back(name);
    values[name] = "=" + value;
  }
  std::string text() const {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name + values.at(name);
    return out;
  }
};

inline Record parseRecord(const std::string& text) {
  Record record;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string token = text.substr(at, end - at);
    const size_t equals = token.find('=');
    const std::string name = token.substr(0, equals);
    record.names.push_back(name);
    record.values[name] = equals == std::string::npos ? "" : token.substr(equals);
    at = end + 1;
  }
  return record;
}

// The snapshot `text` with its channels replaced by `channels` channels: its
// first (default) channel, then the grown ones. Empty when the text has no
// channel section.
inline std::string grow(const std::string& text, uint64_t channels, const std::string& prefix = "Channel") {
  constexpr uint64_t kBlock = 100;  // a top-level channel and its 99 subchannels
  constexpr uint64_t kFirstId = 1000000;
  const size_t begin = text.find("begin_channels ");
  const size_t end = text.find("|end_channels");
  if (begin == std::string::npos || end == std::string::npos) return {};
  const size_t firstEnd = text.find('|', begin);
  const Record defaultChannel = parseRecord(text.substr(begin + 15, firstEnd - begin - 15));
  const std::string defaultId = defaultChannel.values.at("channel_id").substr(1);

  std::string grown = text.substr(0, firstEnd);
  std::string previousTop = defaultId;
  std::string previousChild;
  for (uint64_t i = 1; i < channels; ++i) {
    Record record = defaultChannel;
    const uint64_t id = kFirstId + i;
    const bool top = (i - 1) % kBlock == 0;
    record.set("channel_id", std::to_string(id));
    record.set("channel_pid", top ? "0" : previousTop);
    record.set("channel_order", top ? previousTop : (previousChild.empty() ? "0" : previousChild));
    record.set("channel_name", prefix + "\\s" + std::to_string(i));
    record.set("channel_flag_default", "0");
    char uuid[48];  // room for a 20-digit count, though the tail stays 12 digits here
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(i));
    record.set("channel_unique_identifier", uuid);
    grown += "|" + record.text();
    if (top) {
      previousTop = std::to_string(id);
      previousChild.clear();
    } else {
      previousChild = std::to_string(id);
    }
  }
  grown += text.substr(end);
  return grown;
}

}  // namespace grown_snapshot
