#pragma once
// The value rules of virtual server properties, shared by serveredit and by
// the creation of a server, and the rule for one name of the server's
// nickname list.
//
// Threads: no state; the forbidden code points are built once, thread-safely.

#include <cstdint>
#include <string_view>

#include "common/ids/result_code.h"

class Variables;

// 0, ERROR_invalid_parameter, ERROR_convert_error or 1541: the first broken limit, in a fixed order, over
// every value the set carries; `failed` (when given) is set to the property
// a refusal is about.
ResultCode checkVirtualServerProperties(const Variables& set, uint64_t* failed = nullptr);

// The priority speaker's dimm factor (virtualserver_priority_speaker_dimm_modificator), taken as a whole
// number: -40 to 0, else ERROR_invalid_parameter (so is a value that is no number, such as nan).
// serveredit asks it of an invoker that may change the factor; a snapshot deploy of every snapshot.
ResultCode checkPriorityDimmFactor(const Variables& set);

// The server's nickname list (virtualserver_nickname, names split at ':'):
// 0, ERROR_invalid_parameter_size for a name of fewer than 3 or more than 64 bytes, ERROR_invalid_parameter for a name
// isValidServerNickname refuses. An empty list passes.
ResultCode checkServerNicknameList(std::string_view list);

// One name of virtualserver_nickname: 3 to 64 code points once blanks at
// both ends are trimmed, valid UTF-8, not "localhost", and free of control,
// full-stop, colon, format and separator characters.
bool isValidServerNickname(std::string_view piece);
