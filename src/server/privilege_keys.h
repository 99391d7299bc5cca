#pragma once
// The privilege-key operations of a virtual server: the announcement of the
// ServerAdmin key of a new server, and (below) making, using and deleting
// keys on behalf of clients or of the server itself.
//
// Threads: every operation takes the server's ServerLock (re-entrant) for its
// whole run; the key rows go through the server's PermissionManager.

#include <iosfwd>
#include <string>

class VirtualServer;

// Announces the ServerAdmin key of a server that was just created with its
// default groups. The key itself goes to `out` (standard output) only; the
// server's log gets a note that a key was made, never the key.
void createServerAdminPrivilegeKey(VirtualServer& server, const std::string& key, std::ostream& out);
void createServerAdminPrivilegeKey(VirtualServer& server, const std::string& key);
