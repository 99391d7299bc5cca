#pragma once
// The shared head of the client commands, and reading the repeated parameter of a multi-record client command: one
// value per "|"-separated record, all read before anything is done, so a bad later record leaves everything as it was.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/result_code.h"
#include "server/parser/serverparser.h"

class ParameterParser;
class TransmissionReceiveBase;
class VirtualServer;

// A client command that runs on the session's selected server.
using ServerCommand = ResultCode (*)(ServerParser&, VirtualServer&, ParameterParser&, CommandInvoker&,
                                     TransmissionReceiveBase&);
// Its table entry: ERROR_invalid_serverid without a selected server; a command for voice
// clients only answers ERROR_command_not_found to a ServerQuery session before anything else.
ServerParser::CommandHandler onSelectedServer(ServerCommand command, bool voiceClientsOnly = false);

// ERROR_invalid_parameter for a command without records; a record without the parameter gives
// ERROR_parameter_not_found, one whose value does not convert ERROR_convert_error. Client id 0 is kept only
// with `keepZero`.
ResultCode readClientIds(const ParameterParser& command, std::string_view name, bool keepZero,
                         std::vector<uint16_t>& ids);
ResultCode readDatabaseIds(const ParameterParser& command, std::string_view name, std::vector<uint64_t>& ids);
ResultCode readTexts(const ParameterParser& command, std::string_view name, std::vector<std::string>& texts);
