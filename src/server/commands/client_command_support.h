#pragma once
// The shared head of the client commands, and reading the repeated
// parameter of a multi-record client command: one value per "|"-separated record, all read before anything is done, so a
// bad later record leaves everything as it was.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/parser/serverparser.h"

class IncomingPacket;
class ParameterParser;
class TransmissionReceiveBase;
class VirtualServer;

// A client command that runs on the session's selected server.
using ServerCommand = uint32_t (*)(ServerParser&, VirtualServer&, ParameterParser&, IncomingPacket&,
                                   TransmissionReceiveBase&);
// Its table entry: 1024 without a selected server; a command for voice
// clients only answers 256 to a ServerQuery session before anything else.
ServerParser::CommandHandler onSelectedServer(ServerCommand command, bool voiceClientsOnly = false);

// 1538 for a command without records; a record without the parameter gives
// 1539, one whose value does not convert 1540. Client id 0 is kept only
// with `keepZero`.
uint32_t readClientIds(const ParameterParser& command, std::string_view name, bool keepZero,
                       std::vector<uint16_t>& ids);
uint32_t readDatabaseIds(const ParameterParser& command, std::string_view name, std::vector<uint64_t>& ids);
uint32_t readTexts(const ParameterParser& command, std::string_view name, std::vector<std::string>& texts);
