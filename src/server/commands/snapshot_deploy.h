#pragma once
// serversnapshotdeploy: a snapshot (versions 1 to 3) onto the session's
// selected server, replacing its contents under the same id, or onto a new
// server. The snapshot is read and checked completely before anything is
// changed; once the old contents are gone, a failure removes the half-made
// server. One deployment runs at a time.

#include <cstdint>

#include "server/parser/serverparser.h"

class IncomingPacket;
class ParameterParser;
class TransmissionReceiveBase;

uint32_t cmdServerSnapshotDeploy(ServerParser& parser, ParameterParser& command, IncomingPacket& packet,
                                 TransmissionReceiveBase& receive, uint64_t serverId,
                                 ServerParser::FailedPermission& failed);
