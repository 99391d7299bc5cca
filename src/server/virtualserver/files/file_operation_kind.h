#pragma once
// What a file path is resolved for: the two storage roots a server's files
// live under, and the file operations whose path rules differ (an upload may
// name the own avatar, a delete the own avatar only, a list or a rename needs
// a channel, ...).

#include <cstdint>

enum class FileOperationKind : uint32_t {
  ServerBase = 0,
  ChannelDirectory = 1,
  Upload = 2,
  Download = 3,
  Delete = 4,
  CreateDirectory = 5,
  Rename = 6,
  List = 7,
  Info = 8,
};
