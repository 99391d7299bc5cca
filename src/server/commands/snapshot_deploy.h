#pragma once
// serversnapshotdeploy: a snapshot (versions 1 to 3) onto the session's
// selected server, replacing its contents under the same id, or onto a new
// server. The snapshot is read and checked completely, by the rules of the
// edit commands and of a start, before anything is changed. A deploy is done
// when the target has started holding every channel and group of the
// snapshot; a failure after the replaced server stopped brings its old
// contents back (a new server is removed instead). The reply line (new id,
// channel mapping) goes out only then, and the sessions that had the
// replaced server selected have it selected again afterwards. One
// deployment runs at a time.

#include <cstdint>

#include "common/ids/result_code.h"
#include "server/parser/serverparser.h"

class IncomingPacket;
class ParameterParser;
class TransmissionReceiveBase;

ResultCode cmdServerSnapshotDeploy(ServerParser& parser, ParameterParser& command, IncomingPacket& packet,
                                   TransmissionReceiveBase& receive, uint64_t serverId,
                                   ServerParser::FailedPermission& failed);
