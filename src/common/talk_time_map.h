#pragma once
// Client id -> monotonic milliseconds of the client's last voice packet. The
// voice path sets it through the virtual server's talk-time Atom for every
// voice or whisper packet; the server tick exchanges in an empty map and
// walks the old one.

#include <cstdint>

#include "common/persistent_map.h"

using TalkTimeMap = PersistentMap<uint16_t, uint64_t>;
