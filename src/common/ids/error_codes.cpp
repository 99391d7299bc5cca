/*
 * Turns a numeric error code into its message text by two array lookups: the group byte picks a
 * row in kGroups, the rest of the code picks the entry in that row. Position is the only link
 * between a text and its code, so the rows have to stay in step with the ErrorCode values in the
 * header. A code that fails either bounds check gets the fallback text. The tables are constant,
 * so lookups need no locking or setup.
 */
#include "common/ids/error_codes.h"

#include <array>
#include <span>

namespace {
// Serves both as the result for codes outside the tables and as the filler for a gap inside a row.
constexpr const char* kUnknown = "unknown error code";

// Index 5 has no ErrorCode value; the filler there keeps "out of memory" at 0x0006 and "canceled"
// at 0x0007. A gap needs a real string, since a null entry would reach the std::string constructor
// in getErrorMessage.
constexpr const char* kGroup00[] = {
    "ok", "undefined error", "not implemented", "ok", "ok", kUnknown, "out of memory", "canceled",
};
constexpr const char* kGroup01[] = {
    "command not found",
    "unable to bind network port",
    "no network port available",
    "port already in use",
};
// Seventeen entries, so the last one is index 0x10, code 0x0210. New texts go at the end of a row:
// one inserted earlier would shift the codes of all texts after it.
constexpr const char* kGroup02[] = {
    "invalid clientID",
    "nickname is already in use",
    "invalid error code",
    "max clients protocol limit reached",
    "invalid client type",
    "already subscribed",
    "not logged in",
    "could not validate client identity",
    "invalid loginname or password",
    "too many clones already connected",
    "client version outdated, please update",
    "client is online",
    "client is flooding",
    "client is modified",
    "can not verify client at this moment",
    "client is not permitted to log in",
    "client is not subscribed to the channel",
};
constexpr const char* kGroup03[] = {
    "invalid channelID",
    "max channels protocol limit reached",
    "already member of channel",
    "channel name is already in use",
    "channel not empty",
    "can not delete default channel",
    "default channel requires permanent",
    "invalid channel flags",
    "permanent channel can not be child of non permanent channel",
    "channel maxclient reached",
    "channel maxfamily reached",
    "invalid channel order",
    "channel does not support filetransfers",
    "invalid channel password",
    "channel is private channel",
    "invalid security hash supplied by client",
};
constexpr const char* kGroup04[] = {
    "invalid serverID",
    "server is running",
    "server is shutting down",
    "server maxclient reached",
    "invalid server password",
    "deployment active",
    "unable to stop own server in your connection class",
    "server is virtual",
    "server wrong machineID",
    "server is not running",
    "server is booting up",
    "server got an invalid status for this operation",
    "server modal quit",
    "server version is too old for command",
    "server is already running under a different serverID",
    "the time difference between server and client is too large",
};
constexpr const char* kGroup05[] = {
    "database error",
    "database empty result set",
    "database duplicate entry",
    "database no modifications",
    "database invalid constraint",
    "database reinvoke command",
};
// Laid out four to a line, so the second line starts at index 4: "convert error" is 0x0604.
constexpr const char* kGroup06[] = {
    "invalid quote", "invalid parameter count", "invalid parameter",          "parameter not found",
    "convert error", "invalid parameter size",  "missing required parameter", "invalid checksum",
};
constexpr const char* kGroup07[] = {
    "virtual server got a critical error",
    "Connection lost",
    "not connected",
    "no cached connection info",
    "currently not possible",
    "failed connection initialization",
    "could not resolve hostname",
    "invalid server connection handler ID",
    "could not initialize Input Manager",
    "client library not initialized",
    "server library not initialized",
    "too many whisper targets",
    "no whisper targets found",
    "trying to connect to a server with an unsupported ip protocol",
    "no common encryption algorithms",
};
// Not only failures: index 0x11 (code 0x0811) is "file transfer complete", so a code from this
// group does not by itself mean that something went wrong.
constexpr const char* kGroup08[] = {
    "invalid file name",
    "invalid file permissions",
    "file already exists",
    "file not found",
    "file input/output error",
    "invalid file transfer ID",
    "invalid file path",
    "no files available",
    "overwrite excludes resume",
    "invalid file size",
    "file already in use",
    "could not open file transfer connection",
    "no space left on device (disk full?)",
    "file exceeds file system's maximum file size",
    "file transfer connection timeout",
    "lost file transfer connection",
    "file exceeds supplied file size",
    "file transfer complete",
    "file transfer canceled",
    "file transfer interrupted",
    "file transfer server quota exceeded",
    "file transfer client quota exceeded",
    "file transfer reset",
    "file transfer limit reached",
    "file transfer storage class invalid",
};
constexpr const char* kGroup09[] = {
    "preprocessor disabled",
    "internal preprocessor",
    "internal encoder",
    "internal playback",
    "no capture device available",
    "no playback device available",
    "could not open capture device",
    "could not open playback device",
    "ServerConnectionHandler has a device registered",
    "invalid capture device",
    "invalid playback device",
    "invalid wave file",
    "wave file type not supported",
    "could not open wave file",
    "internal capture",
    "device still in use",
    "device already registered",
    "device not registered/known",
    "unsupported frequency",
    "invalid channel count",
    "read error in wave",
    "sound need more data",
    "sound device was busy",
    "there is no sound data for this period",
    "Channelmask set bits count (speakers) is not the same as channel (count)",
};
// Some wordings come close to those of the database group but belong to other codes: "duplicate
// entry" is 0x0a01, while "database duplicate entry" is 0x0502.
constexpr const char* kGroup0a[] = {
    "invalid group ID",
    "duplicate entry",
    "invalid permission ID",
    "empty result set",
    "access to default group is forbidden",
    "invalid size",
    "invalid value",
    "group is not empty",
    "insufficient client permissions",
    "insufficient group modify power",
    "insufficient permission modify power",
    "template group is currently used",
    "permission error",
    "permission used by integration",
};
constexpr const char* kGroup0c[] = {
    "invalid message id",
};
constexpr const char* kGroup0d[] = {
    "invalid ban id",
    "connection failed, you are banned",
    "rename failed, new name is banned",
    "flood ban",
};
constexpr const char* kGroup0e[] = {
    "unable to initialize tts",
};
constexpr const char* kGroup0f[] = {
    "invalid privilege key",
};
// Reads the same as the fallback, so the text for 0x1000 cannot be told from that of an unlisted
// code. getPermissionName relies on this wording for ids it does not know.
constexpr const char* kGroup10[] = {
    "unknown error code",
};
constexpr const char* kGroup12[] = {
    "myKorvalink ID is invalid",
    "integration is invalid",
};
// "out of memory" at 0x1304 repeats the text of 0x0006, so a text cannot be mapped back to a
// single code.
constexpr const char* kGroup13[] = {
    "rng fail",
    "signature invalid",
    "invalid key",
    "unable to create valid key",
    "out of memory",
    "certificate already exists",
    "certificate read beyond eof",
    "certificate write beyond eof",
    "certificate invalid version",
    "certificate invalid",
    "certificate invalid date",
    "certificate unauthorized",
    "certificate invalid type",
    "certificate address does not match",
    "certificate not valid yet",
    "certificate expired",
    "certificate index out of range",
    "certifcate invalid size",
};
constexpr const char* kGroup14[] = {
    "out of scope", "crypto error", "invalid apikey", "invalid apikey id", "missing apikey",
};

// Indexed by group number, 0x00 to 0x14, hence 21 rows. The two {} are empty spans that hold the
// places of groups 0x0b and 0x11; without them the later groups would answer to the wrong numbers.
// Each span takes its length from its array, so lengthening a row needs no change here, but a
// group 0x15 would need a larger size.
constexpr std::array<std::span<const char* const>, 21> kGroups = {{
    kGroup00, kGroup01, kGroup02, kGroup03, kGroup04, kGroup05, kGroup06, kGroup07, kGroup08, kGroup09, kGroup0a,
    {},       kGroup0c, kGroup0d, kGroup0e, kGroup0f, kGroup10, {},       kGroup12, kGroup13, kGroup14,
}};
}  // namespace

// Example: 0x0702 gives group 7 and index 2, "not connected". 0x0104 gives group 1 and index 4,
// one past the end of that row, and so the fallback.
const char* getErrorMessageText(uint32_t code) {
  const uint32_t group = (code >> 8) & 0xff;
  // Clears only the group byte, so bits 16-31 stay in the index. 0x10000 thus becomes index 65536
  // in group 0 and is unknown, where a plain & 0xff would have reported it as "ok".
  const uint32_t index = code & ~uint32_t{0xff00};
  // The group test must come first, as it guards the kGroups access in the second test. An empty
  // span has size 0 and so rejects every index.
  if (group < kGroups.size() && index < kGroups[group].size()) return kGroups[group][index];
  return kUnknown;
}

// Copies the text into a string the caller owns; use getErrorMessageText where the constant
// pointer is enough.
std::string getErrorMessage(uint32_t code) { return getErrorMessageText(code); }
