/*
 * Turns a client command into the handler the parser stores, and collects one repeated parameter
 * over the records of a command. The three readers share one walk that hands each of them a record
 * and stops at the first error. They append to the caller's vector and do not empty it, so after
 * an error it still holds the values of the earlier records and must not be used.
 */
#include "server/commands/client_command_support.h"

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/parameter_parser.h"
#include "server/virtualserver/virtualserver_fwd.h"
#include "server/manager/virtualservermanager.h"

namespace {

// Calls `read` once per record with the record and a fresh cursor; the
// first error ends the walk.
template <typename Read>
ResultCode eachRecord(const ParameterParser& command, Read read) {
  ParameterRecordList records;
  records.assign(command);
  if (records.size() == 0) return ERROR_invalid_parameter;
  while (ParameterParser* record = records.next()) {
    uint32_t cursor = 0;
    read(*record, cursor);
    // The error is read from the record because `read` returns nothing; the readers look at the
    // same state before they push, so a failed value is not stored.
    if (record->getError() != ERROR_ok) return record->getError();
  }
  return ERROR_ok;
}

}  // namespace

ResultCode readClientIds(const ParameterParser& command, std::string_view name, bool keepZero,
                         std::vector<uint16_t>& ids) {
  return eachRecord(command, [&](ParameterParser& record, uint32_t& cursor) {
    const uint16_t id = record.getUInt16(name, cursor);
    // Without `keepZero` a 0 is dropped silently: clid=0|clid=5 gives {5}, and clid=0 alone gives
    // an empty list with ERROR_ok.
    if (record.getError() == ERROR_ok && (id != 0 || keepZero)) ids.push_back(id);
  });
}

ResultCode readDatabaseIds(const ParameterParser& command, std::string_view name, std::vector<uint64_t>& ids) {
  return eachRecord(command, [&](ParameterParser& record, uint32_t& cursor) {
    const uint64_t id = record.getUInt64(name, cursor);
    if (record.getError() == ERROR_ok) ids.push_back(id);
  });
}

ResultCode readTexts(const ParameterParser& command, std::string_view name, std::vector<std::string>& texts) {
  return eachRecord(command, [&](ParameterParser& record, uint32_t& cursor) {
    std::string text = record.getString(name, cursor);
    if (record.getError() == ERROR_ok) texts.push_back(std::move(text));
  });
}

ServerParser::CommandHandler onSelectedServer(ServerCommand command, bool voiceClientsOnly) {
  // Captured by value, since the handler outlives this call.
  return [command, voiceClientsOnly](ServerParser& parser, ParameterParser& line, CommandInvoker& invoker,
                                     TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) -> ResultCode {
    if (voiceClientsOnly && !receive.isVoiceConnection()) return ERROR_command_not_found;
    // Holding the shared pointer keeps the server alive while the command works on the bare
    // reference.
    std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
    if (!server) return ERROR_invalid_serverid;
    return command(parser, *server, line, invoker, receive);
  };
}
