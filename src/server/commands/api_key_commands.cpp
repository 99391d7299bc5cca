// apikeyadd, apikeydel and apikeylist: the HTTP query's keys, made and
// managed over ServerQuery. The key text exists only in apikeyadd's reply.

#include <algorithm>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/net/transmission_receive_base.h"
#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "server/commands/command_support.h"
#include "server/commands/register_query_commands.h"
#include "server/database/channel_statements.h"
#include "server/database/client_statements.h"
#include "server/manager/virtualservermanager.h"
#include "server/apikeys/api_key_command_scopes.h"
#include "server/apikeys/query_api_key_manager.h"
#include "server/parser/serverparser.h"
#include "server/virtualserver/virtualserver_fwd.h"

namespace {

// Answers three commands by combining request parameters, permission checks and the shared key
// store behind services.apiKeys, a pointer that may be null. Adding writes through the store,
// which saves the row itself and fills in the new id. Deleting removes the row first and then
// tells the store. Listing copies matching keys while the store is locked and builds its text
// afterwards. Times stay in 100-ns ticks and become whole seconds only in the reply.
constexpr int64_t kDefaultLifetimeDays = 14;
// The LL makes the whole product 64-bit: with 100-ns ticks a day is 86,400 * 10,000,000 =
// 864,000,000,000, far beyond 32 bits.
constexpr int64_t kTicksPerDay = 24LL * 3600 * kApiKeyTicksPerSecond;
constexpr int32_t kDefaultListDuration = 25;
constexpr int32_t kMaxListDuration = 200;

// Matches the lower-case words exactly, so "Read" gives 0 like an unknown word. cmdApiKeyAdd
// refuses a scope of 0, but only after its lifetime and owner checks.
int32_t scopeFromText(const std::string& text) {
  if (text == "read") return API_KEY_SCOPE_READ;
  if (text == "write") return API_KEY_SCOPE_WRITE;
  if (text == "manage") return API_KEY_SCOPE_MANAGE;
  return 0;
}

int64_t nowTicks(const QueryCommandServices& services) {
  return services.nowTicks ? services.nowTicks() : apiKeyNowTicks();
}

// The fields every listed or added key shows, after its id.
void addKeyFields(CommandBuilder& reply, const Query_Api_Key& key, int64_t now) {
  reply.addUInt64("id", key.id);
  reply.addUInt64("sid", key.serverId);
  reply.addUInt64("cldbid", key.ownerClientDbId);
  reply.addKeyValue("scope", apiKeyScopeName(static_cast<int32_t>(key.scope)), true);
  if (apiKeyNeverExpires(key)) {
    reply.addKeyValue("time_left", "unlimited", true);
  } else {
    // Division drops the fraction toward zero: 15,000,000 ticks left prints 1. A key that has
    // expired but still awaits the prune is listed too, so 25,000,000 ticks past its end prints
    // -2.
    reply.addKeyValue("time_left", std::to_string((key.expires - now) / kApiKeyTicksPerSecond), true);
  }
  reply.addKeyValue("created_at", std::to_string(key.created / kApiKeyTicksPerSecond), true);
  reply.addKeyValue("expires_at", std::to_string(key.expires / kApiKeyTicksPerSecond), true);
}

// A voice client receives the reply as a notification.
void beginReply(CommandBuilder& reply, const TransmissionReceiveBase& receive, std::string_view notifyWord) {
  if (receive.isVoiceConnection()) reply.addToken(notifyWord);
}

// Checks the whole request before generating a key, so a refused one stores nothing. `created` is
// read once and used for both the expiry and the reply, so a key with the default lifetime shows
// exactly 14 * 86,400 = 1,209,600 seconds left.
ResultCode cmdApiKeyAdd(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&,
                        const QueryCommandServices& services) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_apikey_add))
    return refusal(PermissionId::b_virtualserver_apikey_add);
  if (services.apiKeys == nullptr) return ERROR_not_implemented;
  const int64_t created = nowTicks(services);
  uint32_t cursor = 0;
  if (!command.hasParameter("scope")) return ERROR_parameter_not_found;
  const int32_t scope = scopeFromText(command.getString("scope", cursor));
  int64_t expires = created + kDefaultLifetimeDays * kTicksPerDay;
  if (command.hasParameter("lifetime")) {
    const int32_t days = command.getInt32("lifetime", cursor);
    if (command.getError() != ERROR_ok) return ERROR_convert_error;
    // A lifetime beyond what the time values hold would wrap round.
    int64_t lifetimeTicks = 0;
    // lifetime=20000000 already fails here: 20,000,000 * 864,000,000,000 is about 1.7e19, above
    // the signed 64-bit limit of about 9.2e18.
    if (__builtin_mul_overflow(static_cast<int64_t>(days), kTicksPerDay, &lifetimeTicks) ||
        __builtin_add_overflow(created, lifetimeTicks, &expires))
      return ERROR_invalid_parameter;
  }
  uint64_t owner = 0;
  if (command.hasParameter("cldbid")) {
    // Naming an owner takes the manage right on top of the add right, even when the id is the
    // invoker's own.
    if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_apikey_manage))
      return refusal(PermissionId::b_virtualserver_apikey_manage);
    owner = command.getUInt64("cldbid", cursor);
    if (command.getError() != ERROR_ok) return ERROR_convert_error;
    if (!dbClientExists(owner, serverId)) return ERROR_invalid_clientid;
  } else {
    owner = parser.getInvokerDbId(invoker, receive, serverId);
  }
  // A negative lifetime puts expires before created and fails here; a lifetime of 0 makes them
  // equal and passes. An owner of 0 leaves no client to hold the key.
  if (scope == 0 || expires < created || owner == 0) return ERROR_invalid_parameter;

  GeneratedApiKey made = generateApiKey(services.apiKeys->generator(), scope);
  if (made.text.empty()) return ERROR_crypto_error;
  Query_Api_Key key;
  key.serverId = serverId;
  key.hash = made.hash;
  key.ownerClientDbId = owner;
  key.scope = static_cast<uint32_t>(scope);
  key.created = created;
  key.expires = expires;
  const ResultCode code = services.apiKeys->add(key);
  if (code == ERROR_database_invalid_constraint) return ERROR_invalid_clientid;
  if (code != ERROR_ok) return code;

  CommandBuilder reply;
  beginReply(reply, receive, "notifyapikeyadd");
  reply.addKeyValue("apikey", made.text, true);
  addKeyFields(reply, key, created);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// Whether the invoker holds the manage right where the key belongs: at
// instance level for an instance key, else on the key's server by its
// instance identity.
bool holdsManageWhereKeyBelongs(ServerParser& parser, const Query_Api_Key& key, CommandInvoker& invoker,
                                TransmissionReceiveBase& receive) {
  constexpr uint32_t manage = idOf(PermissionId::b_virtualserver_apikey_manage);
  std::shared_ptr<VirtualServer> home = parser.manager().getServer(key.serverId);
  // Server id 0 is an instance key and may go on without a server object. For another id, a server
  // the manager does not return leaves nothing to look the right up on, so the answer is no.
  if (key.serverId != 0 && !home) return false;
  return parser.clientPermissionValue(0, parser.getInstanceClientDbId(invoker, receive), home.get(), manage) != 0;
}

// Two paths lead to deletion: a key of another place needs the manage right where it belongs,
// while on the selected server the owner may delete without an extra right and others need the
// manage right there.
ResultCode cmdApiKeyDel(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase& receive, uint64_t serverId, CommandReply& reply,
                        const QueryCommandServices& services) {
  uint32_t cursor = 0;
  if (!command.hasParameter("id")) return ERROR_parameter_not_found;
  const uint32_t id = command.getUInt32("id", cursor);
  if (command.getError() != ERROR_ok) return ERROR_convert_error;
  if (services.apiKeys == nullptr) return ERROR_invalid_apikey_id;
  const std::optional<Query_Api_Key> key = services.apiKeys->find(id);
  if (!key) return ERROR_invalid_apikey_id;
  if (key->serverId != serverId) {
    // The lookup covers every server's keys, but a key of another place is
    // only deleted by those who manage keys there.
    if (!holdsManageWhereKeyBelongs(parser, *key, invoker, receive)) {
      reply.failedPermission = static_cast<uint16_t>(idOf(PermissionId::b_virtualserver_apikey_manage));
      return ERROR_insufficient_client_permissions;
    }
  } else if (key->ownerClientDbId != parser.getInvokerDbId(invoker, receive, serverId)) {
    std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
    if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_apikey_manage))
      return refusal(PermissionId::b_virtualserver_apikey_manage);
  }
  // The row goes first: if that fails, the key stays in memory as well. With the memory entry
  // erased first, a failed delete would leave a row that brings the key back at the next load.
  if (const ResultCode code = dbDeleteApiKey(key->id); code != ERROR_ok) return code;
  services.apiKeys->erase(key->id);
  return ERROR_ok;
}

ResultCode cmdApiKeyList(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&,
                         const QueryCommandServices& services) {
  const uint64_t invokerDbId = parser.getInvokerDbId(invoker, receive, serverId);
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  uint32_t cursor = 0;
  bool allOwners = false;
  uint64_t owner = invokerDbId;
  if (command.hasParameter("cldbid")) {
    const int index = command.findParam("cldbid", cursor);
    if (command.getRawValueAt(static_cast<uint32_t>(index)) == "*") {
      allOwners = true;
    } else {
      owner = command.getUInt64("cldbid", cursor);
      if (command.getError() != ERROR_ok) return ERROR_convert_error;
    }
    // Naming one's own id needs no right here, unlike in apikeyadd.
    if ((allOwners || owner != invokerDbId) &&
        !invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_apikey_manage))
      return refusal(PermissionId::b_virtualserver_apikey_manage);
  }
  int32_t start = 0;
  if (command.hasParameter("start")) {
    start = command.getInt32("start", cursor);
    if (command.getError() != ERROR_ok) return ERROR_convert_error;
  }
  int32_t duration = kDefaultListDuration;
  if (command.hasParameter("duration")) {
    duration = command.getInt32("duration", cursor);
    if (command.getError() != ERROR_ok) return ERROR_convert_error;
  }
  start = std::max(start, 0);
  // 500 becomes 200 and a negative number 0. With 0 no key is listed, though matches are still
  // counted.
  duration = std::clamp(duration, 0, kMaxListDuration);

  std::vector<Query_Api_Key> listed;
  uint64_t matches = 0;
  if (services.apiKeys != nullptr) {
    // The callback runs under the store's lock, so it only filters and copies. start=2 and
    // duration=3 over ten matches keep the third, fourth and fifth, while `matches` still reaches
    // 10 for -count.
    services.apiKeys->forEach([&](const Query_Api_Key& key) {
      if (serverId != 0 && key.serverId != serverId) return;
      if (!allOwners && key.ownerClientDbId != owner) return;
      ++matches;
      if (matches > static_cast<uint64_t>(start) && listed.size() < static_cast<size_t>(duration))
        listed.push_back(key);
    });
  }
  const int64_t now = nowTicks(services);
  CommandBuilder reply;
  beginReply(reply, receive, "notifyapikeylist");
  // Written once, into the first record; it counts all matches rather than those on this page.
  if (command.hasParameter("-count")) reply.addUInt64("count", matches);
  for (const Query_Api_Key& key : listed) {
    addKeyFields(reply, key, now);
    reply.nextRecord();
  }
  // Judges emptiness by the text built: without -count, a start beyond the last match ends here
  // just as no match does.
  if (reply.isSingleToken()) return ERROR_database_empty_result_set;
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

}  // namespace

void registerApiKeyCommands(ServerParser& parser, const QueryCommandServices& services) {
  parser.setCommandHandler("apikeyadd", bindServices(cmdApiKeyAdd, services));
  parser.setCommandHandler("apikeydel", bindServices(cmdApiKeyDel, services));
  parser.setCommandHandler("apikeylist", bindServices(cmdApiKeyList, services));
}
