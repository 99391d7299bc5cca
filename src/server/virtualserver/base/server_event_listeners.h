#pragma once
// Which ServerQuery clients of a server see client events: a query client
// sees only what it registered for with servernotifyregister ("server" for
// every enter and leave, "channel" for one channel or, with id 0, for all).
// A client registered for both receives each event once. Entries go through
// the server's own notifyChannelEventListeners.
//
// Threads: every call takes the server's ServerLock itself; the recipients
// are collected under it and the lines queued after.

#include <cstdint>
#include <map>
#include <vector>

#include "common/ids/result_code.h"
#include "server/virtualserver/virtualserver_kl3.h"

class CommandBuilder;

// Query clients registered for events of `kind` in `channelId`; channel 0
// asks for registrations without a channel.
std::vector<uint16_t> queryEventListeners(VirtualServer& server, uint32_t kind, uint64_t channelId)
    REQUIRES(server.serverMutex());

// A client left from the channel: its own registrations and those aimed at
// it go, then the "server" listeners and the "channel" listeners of that
// channel not already reached are told (the server's own announcement to
// its listeners).
void notifyClientLeftListeners(VirtualServer& server, uint16_t leavingClientId, uint64_t channelId,
                               const CommandBuilder& notify);

// Clients moved into `targetChannelId`, one notification per channel they
// came from: listeners of the target see every one of them, listeners of a
// source channel only that channel's.
void notifyServerEventListeners(VirtualServer& server, const std::map<uint64_t, CommandBuilder>& movesBySource,
                                uint64_t targetChannelId);
