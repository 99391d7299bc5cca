#pragma once
// The stored temporary server passwords of a virtual server.

#include <cstdint>
#include <string>
#include <vector>

#include "common/ids/result_code.h"
#include "server/records/temporary_password.h"

// Every stored record of the server, replacing `out`; 0 also when there is
// none, else the database error.
ResultCode loadTemporaryPasswords(uint64_t serverId, std::vector<TemporaryPassword>& out);

// Deletes the server's row of a stored hash: 0, 3 when there was none, or
// the database error.
ResultCode deleteTemporaryPassword(uint64_t serverId, const std::string& hash);
