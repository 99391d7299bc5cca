// channeladdperm, channeldelperm, channelpermlist, clientaddperm,
// clientdelperm, clientpermlist, channelclientaddperm, channelclientdelperm
// and channelclientpermlist: the whole permission list is read first (a bad
// record changes nothing), then the server's operation applies it.

#include <memory>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "server/commands/parameter_reader.h"
#include "server/commands/permission_records.h"
#include "server/commands/register_query_commands.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// The owner ids a command names in its first record.
struct Owner {
  // The handlers fill these two flags by position: {true, false} asks for a channel, {false, true}
  // for a client entry, {true, true} for both. Swapping the fields would compile and make the
  // single-owner commands read the wrong id.
  bool channel = false;
  bool client = false;
  // An id whose flag is off stays 0, so a handler may use just the ids it asked for.
  uint64_t channelId = 0;
  uint64_t databaseId = 0;

  // Reads the ids the flags ask for and looks at the reader's error once, after the last of them.
  // With both flags set, that one result speaks for cid and cldbid together.
  ResultCode read(ParameterParser& record) {
    ParameterReader reader(record);
    if (channel) channelId = reader.u64("cid");
    if (client) databaseId = reader.u64("cldbid");
    return reader.error();
  }
};

// Turns the records into the form the add operations take, one item per entry in the order read.
// The braces fill PermissionItem by position (id, value, negated, skip), so a change to its field
// order has to be followed here.
std::vector<PermissionItem> items(const PermissionRecords& records) {
  std::vector<PermissionItem> out;
  for (const PermissionEntry& entry : records.entries)
    out.push_back({static_cast<int32_t>(entry.id), entry.value, entry.negated, entry.skip});
  return out;
}

// The counterpart of items() for the delete operations: the same order, but value, negated and
// skip are left out, since removal needs the id alone.
std::vector<int32_t> ids(const PermissionRecords& records) {
  std::vector<int32_t> out;
  for (const PermissionEntry& entry : records.entries) out.push_back(static_cast<int32_t>(entry.id));
  return out;
}

// Reads the list for `owner` and runs `apply` with it on the selected server.
template <typename Apply>
ResultCode withRecords(ServerParser& parser, ParameterParser& command, uint64_t serverId, Owner owner,
                       PermissionRecordFields fields, Apply apply) {
  // The shared pointer is held until `apply` has returned, which matters because `apply` gets a
  // plain reference to the server. The lookup also comes before any parsing, so a command without
  // a valid server reports that rather than a bad parameter.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  PermissionRecords records;
  // The lambda writes into this function's own copy of `owner`, captured by reference; capturing
  // by value would leave the ids at 0 when `apply` gets them below. For channeladdperm with cid=5
  // and two permissions, `apply` sees channelId 5, databaseId 0 and two entries.
  const ResultCode error = readPermissionRecords(
      command, fields, [&owner](ParameterParser& first) { return owner.read(first); }, records);
  // A reading error of the owner ids comes back here as well, because their error is what the
  // lambda returns to the record reader.
  if (error != ERROR_ok) return error;
  return apply(*server, owner, records);
}

// Reads the owner and -permsid, then runs `list` on the selected server.
template <typename List>
ResultCode withOwner(ServerParser& parser, ParameterParser& command, uint64_t serverId, Owner owner, List list) {
  // The same order as in withRecords: the server first, then the parameters, with the pointer
  // keeping the server alive during `list`.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  // The ids come straight from the command, as the list commands carry no permission records to
  // split.
  if (const ResultCode error = owner.read(command); error != ERROR_ok) return error;
  // The flag's mere presence counts; it arrives in the handlers' lambdas as `byName`.
  return list(*server, owner, command.hasParameter("-permsid"));
}

ResultCode cmdChannelAddPerm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  // The invoker is captured by reference, which holds because withRecords runs the lambda before
  // it returns and doesn't keep it.
  return withRecords(parser, command, serverId, {true, false}, kValuePermissionFields,
                     [&](VirtualServer& server, const Owner& owner, const PermissionRecords& records) {
                       // The operation gets the whole list in one call together with the continue
                       // flag, so what happens after an entry fails is settled there and not by a
                       // loop here.
                       return server.permissions().channelAddPerm(invoker.clientId, owner.channelId, items(records),
                                                                  records.continueOnError);
                     });
}

ResultCode cmdChannelDelPerm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  return withRecords(parser, command, serverId, {true, false}, kPermissionIdsOnly,
                     [&](VirtualServer& server, const Owner& owner, const PermissionRecords& records) {
                       // Unlike the add commands, the delete commands hand no continue flag on,
                       // even if the records carry one.
                       return server.permissions().channelDelPerm(invoker.clientId, owner.channelId, ids(records));
                     });
}

ResultCode cmdChannelPermList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                              TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  return withOwner(parser, command, serverId, {true, false},
                   [&](VirtualServer& server, const Owner& owner, bool byName) {
                     // The handler returns just a result code and leaves its reply parameter
                     // unused; the operation is told whom the list is for by the invoker's client
                     // id.
                     return server.permissions().channelPermList(invoker.clientId, owner.channelId, byName);
                   });
}

ResultCode cmdClientAddPerm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                            TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  // This command reads with its own field set, while the channel and channel-client add commands
  // share kValuePermissionFields. The sets aren't interchangeable by owner flag, so both arguments
  // have to be chosen together.
  return withRecords(parser, command, serverId, {false, true}, kClientPermissionFields,
                     [&](VirtualServer& server, const Owner& owner, const PermissionRecords& records) {
                       return server.permissions().clientAddPerm(invoker.clientId, owner.databaseId, items(records),
                                                                 records.continueOnError);
                     });
}

ResultCode cmdClientDelPerm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                            TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  return withRecords(parser, command, serverId, {false, true}, kPermissionIdsOnly,
                     [&](VirtualServer& server, const Owner& owner, const PermissionRecords& records) {
                       return server.permissions().clientDelPerm(invoker.clientId, owner.databaseId, ids(records));
                     });
}

ResultCode cmdClientPermList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  return withOwner(parser, command, serverId, {false, true},
                   [&](VirtualServer& server, const Owner& owner, bool byName) {
                     return server.permissions().clientPermList(invoker.clientId, owner.databaseId, byName);
                   });
}

ResultCode cmdChannelClientAddPerm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                   TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  return withRecords(parser, command, serverId, {true, true}, kValuePermissionFields,
                     [&](VirtualServer& server, const Owner& owner, const PermissionRecords& records) {
                       // Channel id first, then database id. Both are uint64_t, so the compiler
                       // wouldn't notice a swap; the delete and list operations below use the same
                       // order.
                       return server.permissions().channelClientAddPerm(invoker.clientId, owner.channelId,
                                                                        owner.databaseId, items(records),
                                                                        records.continueOnError);
                     });
}

ResultCode cmdChannelClientDelPerm(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                   TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  return withRecords(parser, command, serverId, {true, true}, kPermissionIdsOnly,
                     [&](VirtualServer& server, const Owner& owner, const PermissionRecords& records) {
                       return server.permissions().channelClientDelPerm(invoker.clientId, owner.channelId,
                                                                        owner.databaseId, ids(records));
                     });
}

ResultCode cmdChannelClientPermList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                                    TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  return withOwner(
      parser, command, serverId, {true, true}, [&](VirtualServer& server, const Owner& owner, bool byName) {
        // For cid=5 and cldbid=12 this asks for the pair (5, 12); owner.read() has already turned
        // away a command whose ids it couldn't read.
        return server.permissions().channelClientPermList(invoker.clientId, owner.channelId, owner.databaseId, byName);
      });
}

}  // namespace

// Ties each command name to its handler. The handlers share one signature, so a name paired with
// the wrong handler would still compile.
void registerFlatPermissionCommands(ServerParser& parser) {
  parser.setCommandHandler("channeladdperm", cmdChannelAddPerm);
  parser.setCommandHandler("channeldelperm", cmdChannelDelPerm);
  parser.setCommandHandler("channelpermlist", cmdChannelPermList);
  parser.setCommandHandler("clientaddperm", cmdClientAddPerm);
  parser.setCommandHandler("clientdelperm", cmdClientDelPerm);
  parser.setCommandHandler("clientpermlist", cmdClientPermList);
  parser.setCommandHandler("channelclientaddperm", cmdChannelClientAddPerm);
  parser.setCommandHandler("channelclientdelperm", cmdChannelClientDelPerm);
  parser.setCommandHandler("channelclientpermlist", cmdChannelClientPermList);
}
