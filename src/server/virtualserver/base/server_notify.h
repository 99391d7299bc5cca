#pragma once
// The notify kinds of the commands a server sends to one client, and the
// entries of the ServerQuery clients' notify registrations. The lists
// themselves belong to the server (VirtualServerBase) and are guarded by its
// ServerLock.

#include <cstddef>
#include <cstdint>

// The notify kind of every command sent to one client; it decides whether a
// ServerQuery client receives it. Kinds 0..7 have registration lists.
enum ServerNotifyEvent : uint32_t {
  NOTIFY_CONNECTION_INFO = 0,
  NOTIFY_CHANNEL = 1,
  NOTIFY_TEXT_PRIVATE = 2,
  NOTIFY_TEXT_CHANNEL = 3,
  NOTIFY_TEXT_SERVER = 4,
  NOTIFY_SERVER = 5,
  NOTIFY_REPLY = 6,
  NOTIFY_TOKEN_USED = 7,
  NOTIFY_VOICE_ONLY = 8,
};
inline constexpr size_t kNotifyListCount = 8;

// One servernotifyregister entry: the registering client and its target (a
// channel id for "channel", a client id for "textprivate" and connection
// information requests, else 0).
struct NotifyRegistration {
  uint16_t clientId = 0;
  uint64_t target = 0;
};
