#pragma once
// The privilege-key operations of a virtual server: the announcement of the
// ServerAdmin key of a new server, and (below) making, using and deleting
// keys on behalf of clients or of the server itself.
//
// Threads: every operation takes the server's ServerLock (re-entrant) for its
// whole run; the key rows go through the server's PermissionManager.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "common/ids/result_code.h"

class VirtualServer;

// Announces the ServerAdmin key of a server that was just created with its
// default groups. The key itself goes to `out` (standard output) only; the
// server's log gets a note that a key was made, never the key.
void createServerAdminPrivilegeKey(VirtualServer& server, const std::string& key, std::ostream& out);
void createServerAdminPrivilegeKey(VirtualServer& server, const std::string& key);

// Makes a key for server group id1 (type 0, id2 0) or channel group id1 in
// channel id2 (type 1). Invoker 0 is the server itself and needs no
// permission. A client invoker receives the key: a voice client as
// "notifytokenadd", a ServerQuery client as the bare "token=" line.
ResultCode privilegeKeyAdd(VirtualServer& server, uint16_t invokerId, int32_t type, uint64_t id1, uint64_t id2,
                           std::string& key, const std::string& description, const std::string& customSet);
// 3 when no key was deleted. Deleting the ServerAdmin key of the server
// stops the server asking for it.
ResultCode privilegeKeyDelete(VirtualServer& server, uint16_t invokerId, const std::string& key);
// Puts the client into the key's group, as the server, and deletes the key;
// ERROR_duplicate_entry when the client was a member already (the key goes all the same).
// The custom set goes to `customSetDbId`, or to the client's own database id
// when it is 0.
ResultCode privilegeKeyUse(VirtualServer& server, uint16_t clientId, const std::string& key, uint64_t customSetDbId,
                           bool notify);
// Records "ident=... value=..." separated by "|": ERROR_invalid_parameter without a record,
// ERROR_parameter_not_found for a record without ident or value. Unless checkOnly, each pair is
// stored as a custom property of the client database id.
ResultCode applyTokenCustomSet(VirtualServer& server, const std::string& customSet, uint64_t cldbid, bool checkOnly);
