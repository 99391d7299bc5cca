#pragma once
// The listening address list used as a default by the ServerQuery listeners
// and the two connection address properties: "0.0.0.0, ::" on a host with
// IPv6, else "0.0.0.0". Probed once per process, before any property table
// that uses it is built.

#include <string>

const std::string& defaultBindAddress();
