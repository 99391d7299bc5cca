#pragma once
// Which ServerQuery commands an API key may run, by the key's scope.
//
// The table is built on first use and read-only afterwards, so any thread may
// ask it without a lock. Commands missing from it cannot run through the HTTP
// query at all; commands present with an empty set are known but refused to
// every key.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Scope values of a key; a command's scope set has bit n for scope value n.
enum ApiKeyScope : int32_t {
  API_KEY_SCOPE_READ = 1,
  API_KEY_SCOPE_WRITE = 2,
  API_KEY_SCOPE_MANAGE = 4,
};

struct ApiKeyCommandScope {
  std::string command;
  uint32_t scopes;  // bit n set: a key of scope n may run the command
};

using ApiKeyCommandScopeMap = std::unordered_map<std::string, uint32_t>;

ApiKeyCommandScopeMap buildApiKeyCommandScopes(const std::vector<ApiKeyCommandScope>& list);

// The fixed list the table is built from (138 commands).
const std::vector<ApiKeyCommandScope>& apiKeyCommandScopeList();
const ApiKeyCommandScopeMap& apiKeyCommandScopes();

// The command word of a line: from its first non-space character up to the
// next space (only 0x20 separates). An empty or all-space line gives "".
std::string_view apiKeyCommandWord(std::string_view commandLine);

bool apiKeyCommandKnown(std::string_view commandLine);
// True when the command is in the table and its set holds `scope`; a scope
// outside 0..31 is never allowed.
bool apiKeyCommandAllowed(std::string_view commandLine, int32_t scope);

// "read", "write", "manage", or "invalid" for any other value.
std::string apiKeyScopeName(int32_t scope);
