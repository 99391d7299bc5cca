#pragma once
// Operations of a running virtual server that the ServerQuery handlers call:
// the edit of its settings, a message to all its clients and its connection
// report. Each takes the server's ServerLock itself.

#include <cstdint>
#include <string>

class ParameterParser;
class VirtualServer;

// serveredit on a running server: the invoker's per-property rights, the
// checks, storage and the notifyserveredited of the server's own edit.
uint32_t editRunningServer(VirtualServer& server, uint16_t invokerClientId, ParameterParser& command,
                           bool voiceInvoker);

// A text message from the server itself (invoker 0) to all its clients.
uint32_t sendServerTextMessage(VirtualServer& server, const std::string& message);

// notifyserverconnectioninfo to the invoker, when it may see it.
uint32_t sendServerConnectionInfoTo(VirtualServer& server, uint16_t invokerClientId);
