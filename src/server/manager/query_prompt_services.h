#pragma once
// The server's side of what the SSH terminal's prompt shows.

#include <memory>

#include "common/net/query_prompt_services.h"

class VirtualServerManager;

std::shared_ptr<Query_Prompt_Services> makeQueryPromptServices(VirtualServerManager& manager);
