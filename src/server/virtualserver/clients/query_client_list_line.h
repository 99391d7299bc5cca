#pragma once
// The client-list line of an online client as the channel views show it:
// a voice client's whole list entry, or the few fields a ServerQuery client
// has. Used where a client is announced (a query client joining, a move).

#include <cstdint>
#include <string>

#include "common/chanclients/client_type.h"
#include "server/virtualserver/base/virtualserverbase.h"

// The client_type of a ServerQuery client.
inline constexpr uint16_t kQueryClientType = static_cast<uint16_t>(ClientType::Query);

std::string queryClientListLine(const VirtualServerBase::OnlineClient& client, uint16_t clientId);
