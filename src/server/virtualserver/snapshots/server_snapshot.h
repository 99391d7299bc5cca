#pragma once
// Server snapshots: a whole virtual server as one text (its persisted
// properties, channel tree, stored clients, groups and permissions, API
// keys), compressed, optionally encrypted under a password, sent to the
// invoker in base64.
//
// Threads: the text is built under the server's ServerLock (the client rows
// are read under it too); compression and encryption run after it is
// released, on the calling thread.

#include <cstdint>
#include <string>

#include "common/ids/result_code.h"
#include "server/virtualserver/virtualserver_kl3.h"

class CommandBuilder;
class Variables;

// Sends "version=3 [salt=...] data=..." to the invoker (a voice client's
// line starts with "serversnapshot"). ERROR_invalid_clientid for an invoker not on the server,
// ERROR_invalid_channelid when a channel went away while writing, a database error of the
// client read, 1 when compression cannot be set up or encryption fails, 6
// when compression fails.
ResultCode createServerSnapshot(VirtualServer& server, uint16_t invokerId, const std::string& password);

// The snapshot text, without the trailing "|".
ResultCode writeServerSnapshotText(VirtualServer& server, std::string& text) REQUIRES(server.serverMutex());
