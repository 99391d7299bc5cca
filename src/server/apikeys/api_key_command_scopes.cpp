/*
 * Decides whether a key of a given scope may run a command line. makeList pairs each command with
 * a bit set of scopes, and buildApiKeyCommandScopes turns that list into a hash map; both are
 * built once and kept in function-local statics. A check cuts the command word from the line,
 * looks it up and tests the bit of the key's scope. A command without an entry and one with an
 * empty set are both refused, and apiKeyCommandKnown tells them apart.
 */
#include "server/apikeys/api_key_command_scopes.h"

#include <initializer_list>

namespace {

// Scope values are bit positions, not masks: read (1) becomes 2, write (2) becomes 4 and manage
// (4) becomes 16. Testing a set against the bare scope value would look at the wrong bit.
constexpr uint32_t kRead = 1u << API_KEY_SCOPE_READ;
constexpr uint32_t kWrite = 1u << API_KEY_SCOPE_WRITE;
constexpr uint32_t kManage = 1u << API_KEY_SCOPE_MANAGE;

// Appends one entry per command, all with the same scope set. An empty set (0) still makes an
// entry, which is what keeps a refused command known.
void addAll(std::vector<ApiKeyCommandScope>& list, uint32_t scopes, std::initializer_list<const char*> commands) {
  for (const char* command : commands) list.push_back({command, scopes});
}

// A higher scope inherits nothing by itself, because the check tests a single bit. Each group
// therefore names every scope that may use it: the reading group carries 2 | 4 | 16 = 22, the
// changing group 4 | 16 = 20 and the manage group 16. A new command belongs in exactly one group.
std::vector<ApiKeyCommandScope> makeList() {
  std::vector<ApiKeyCommandScope> list;
  // Reading commands: every key.
  addAll(list, kRead | kWrite | kManage,
         {"banlist",
          "bindinglist",
          "channelclientpermlist",
          "channelfind",
          "channelgroupclientlist",
          "channelgrouplist",
          "channelgrouppermlist",
          "channelinfo",
          "channellist",
          "channelpermlist",
          "clientdbfind",
          "clientdbinfo",
          "clientdblist",
          "clientfind",
          "clientgetdbidfromuid",
          "clientgetids",
          "clientgetnamefromdbid",
          "clientgetnamefromuid",
          "clientgetuidfromclid",
          "clientinfo",
          "clientlist",
          "clientpermlist",
          "complainlist",
          "custominfo",
          "customsearch",
          "hostinfo",
          "instanceinfo",
          "logview",
          "messageget",
          "messagelist",
          "permfind",
          "permget",
          "permidgetbyname",
          "permissionlist",
          "permoverview",
          "privilegekeylist",
          "queryloginlist",
          "serverrequestconnectioninfo",
          "servertemppasswordlist",
          "tokenlist",
          "version",
          "whoami"});
  // Commands that change a virtual server's contents: write and manage keys.
  addAll(list, kWrite | kManage,
         {"banadd",
          "banclient",
          "bandel",
          "bandelall",
          "channelcreate",
          "channeldelete",
          "channeledit",
          "channelgroupadd",
          "channelmove",
          "clientdbdelete",
          "clientdbedit",
          "clientedit",
          "clientkick",
          "clientmove",
          "clientpoke",
          "clientsetserverquerylogin",
          "clientupdate",
          "complainadd",
          "complaindel",
          "complaindelall",
          "customdelete",
          "customset",
          "logadd",
          "messageadd",
          "messagedel",
          "messageupdateflag",
          "privilegekeyadd",
          "privilegekeydelete",
          "privilegekeyuse",
          "queryloginadd",
          "querylogindel",
          "sendtextmessage",
          "serveredit",
          "servertemppasswordadd",
          "servertemppassworddel",
          "setclientchannelgroup",
          "tokenadd",
          "tokendelete",
          "tokenuse"});
  // Permissions, groups, keys and the instance: manage keys only.
  addAll(list, kManage,
         {"apikeyadd",
          "apikeydel",
          "apikeylist",
          "channeladdperm",
          "channelclientaddperm",
          "channelclientdelperm",
          "channeldelperm",
          "channelgroupaddperm",
          "channelgroupcopy",
          "channelgroupdel",
          "channelgroupdelperm",
          "channelgrouprename",
          "clientaddperm",
          "clientdelperm",
          "gm",
          "instanceedit",
          "permreset",
          "servercreate",
          "serverdelete",
          "servergroupadd",
          "servergroupaddclient",
          "servergroupaddperm",
          "servergroupautoaddperm",
          "servergroupautodelperm",
          "servergroupclientlist",
          "servergroupcopy",
          "servergroupdel",
          "servergroupdelclient",
          "servergroupdelperm",
          "servergrouplist",
          "servergrouppermlist",
          "servergrouprename",
          "servergroupsbyclientid",
          "serveridgetbyport",
          "serverinfo",
          "serverlist",
          "serverprocessstop",
          "serversnapshotcreate",
          "serversnapshotdeploy",
          "serverstart",
          "serverstop"});
  // Session and file-transfer commands make no sense over a stateless request.
  addAll(list, 0,
         {"ftcreatedir", "ftdeletefile", "ftgetfileinfo", "ftgetfilelist", "ftinitdownload", "ftinitupload", "ftlist",
          "ftrenamefile", "ftstop", "help", "login", "logout", "quit", "servernotifyregister", "servernotifyunregister",
          "use"});
  return list;
}

}  // namespace

ApiKeyCommandScopeMap buildApiKeyCommandScopes(const std::vector<ApiKeyCommandScope>& list) {
  ApiKeyCommandScopeMap map;
  map.reserve(list.size());
  // emplace leaves an existing entry alone, so if a command is listed twice the first set counts
  // and the later one is ignored.
  for (const auto& entry : list) map.emplace(entry.command, entry.scopes);
  return map;
}

const std::vector<ApiKeyCommandScope>& apiKeyCommandScopeList() {
  // Initialisation of a local static runs once even when several threads arrive together, and the
  // returned reference stays valid until the program ends.
  static const std::vector<ApiKeyCommandScope> list = makeList();
  return list;
}

const ApiKeyCommandScopeMap& apiKeyCommandScopes() {
  // The initialiser asks for the list itself, so the list is complete before the map is built,
  // whichever of the two functions is called first.
  static const ApiKeyCommandScopeMap map = buildApiKeyCommandScopes(apiKeyCommandScopeList());
  return map;
}

// The result is a view into the caller's line and must not outlive it. For "  clientlist -uid"
// begin is 2 and end is 12, which gives the ten characters "clientlist".
std::string_view apiKeyCommandWord(std::string_view commandLine) {
  size_t begin = commandLine.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = commandLine.find(' ', begin);
  // Without a later space the count is npos, which substr cuts to the rest of the line. A tab or
  // line end stays part of the word, and the lookup then finds no entry.
  return commandLine.substr(begin, end == std::string_view::npos ? end : end - begin);
}

namespace {
// Returns a pointer rather than the set, so that a missing command (null) differs from a known one
// with set 0. The pointer leads into the static map, which does not change after it is built.
const uint32_t* findScopes(std::string_view commandLine) {
  std::string_view word = apiKeyCommandWord(commandLine);
  if (word.empty()) return nullptr;
  const auto& map = apiKeyCommandScopes();
  // The map is keyed by std::string, so the view is copied for the lookup. The match is exact and
  // case-sensitive: "ClientList" is not found.
  auto it = map.find(std::string(word));
  return it == map.end() ? nullptr : &it->second;
}
}  // namespace

// Also true for commands that no scope may run, such as "quit".
bool apiKeyCommandKnown(std::string_view commandLine) { return findScopes(commandLine) != nullptr; }

bool apiKeyCommandAllowed(std::string_view commandLine, int32_t scope) {
  // This must come before the shift below: shifting a 32-bit value by a negative count or by 32
  // and more is undefined.
  if (scope < 0 || scope > 31) return false;
  const uint32_t* scopes = findScopes(commandLine);
  // For "clientkick" the set is 20: scope 2 tests bit value 4 and is allowed, scope 1 tests 2 and
  // is refused. A scope in range but without a name, such as 3, tests 8, which is in no set of the
  // list.
  return scopes != nullptr && (*scopes & (1u << scope)) != 0;
}

std::string apiKeyScopeName(int32_t scope) {
  switch (scope) {
    case API_KEY_SCOPE_READ:
      return "read";
    case API_KEY_SCOPE_WRITE:
      return "write";
    case API_KEY_SCOPE_MANAGE:
      return "manage";
    default:
      return "invalid";
  }
}
