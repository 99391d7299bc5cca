#pragma once
// What differs between the paths that bring a virtual server up (loading at
// start, the default server, creating, starting): passed to
// VirtualServerBase::init as one struct so each caller names what it sets.

#include <string>

struct VirtualServerInitFlags {
  bool passwordsHashed = false;      // passwords in the properties and channel list are client-hashed
  bool passwordsStoredForm = false;  // ... or already in their stored form
  bool fatalBindFailure = false;     // a failed bind other than "in use" ends the process
  bool isVirtual = false;            // no voice port: status "online virtual"
  bool storeProperties = false;      // a new server: its properties are stored before it runs, or it fails
  std::string keyPair{};             // empty: the server keeps or makes its own
};
