#pragma once
// serversnapshotdeploy: a snapshot (versions 1 to 3) onto the session's
// selected server, replacing its contents under the same id, or onto a new
// server. The snapshot is read and checked completely, by the rules of the
// edit commands and of a start, before anything is changed. The old
// contents' deletion, the new rows and the start on them are one database
// transaction, committed once the started target holds every channel and
// group of the snapshot: a failure or a crash anywhere leaves the old
// contents stored (a new server leaves nothing), and a replaced server that
// ran runs again. The files follow after the commit. The reply line (new id,
// channel mapping) goes out only then, and the sessions that had the
// replaced server selected have it selected again afterwards. One
// deployment runs at a time.

#include <cstdint>

#include "common/ids/result_code.h"
#include "server/parser/serverparser.h"

class ParameterParser;
class TransmissionReceiveBase;

ResultCode cmdServerSnapshotDeploy(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                   TransmissionReceiveBase& receive, uint64_t serverId, CommandReply& reply);
