#pragma once
// The file folders of virtual servers whose rows are gone. Server ids are
// given again (a wiped database starts over at 1; a database restored from
// an older copy hands out ids it had handed out before), and a new server
// must never find the files of an earlier one with its id: a folder that no
// server owns is moved aside into "set_aside_<UTC time>" beside it, never
// deleted on a guess; the folder of a server deleted on purpose goes.
//
// Runs on the caller's thread, outside every server lock; touches no server
// object, only the file system and the server rows.

#include <cstdint>
#include <ostream>
#include <string>

// At start, before any server loads or is made: every "virtualserver_<id>"
// folder in `fileRoot` whose server has no row (of any machine) is moved
// aside, each one logged and said on `console`. A folder whose row cannot
// be read stays where it is (also logged).
void setAsideFoldersOfMissingServers(const std::string& fileRoot, std::ostream& console);

// A stored file base is removed only when it is an operating-system path
// into a server's own folder that cannot climb out of where it points.
bool isRemovableFileBase(const std::string& path);

// After the rows of a deleted server are gone: its folder goes too. What
// cannot be removed is moved aside, so that no later server with the id
// finds it; both are logged. The caller has checked that `fileBase` is a
// server's own folder (isRemovableFileBase).
void removeFolderOfDeletedServer(uint64_t serverId, const std::string& fileBase);
