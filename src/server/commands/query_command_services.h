#pragma once
// The parts of the running instance the ServerQuery handlers reach besides
// the parser and its manager. The program fills this at start beside the
// parser; a missing part leaves its feature answering as "none there"
// (no bindings of that subsystem, no API-key store).
//
// Threads: set before the handlers are registered, read-only afterwards.
// Each part does its own locking.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Query_Api_Key_Manager;

struct QueryCommandServices {
  using BindingList = std::function<std::vector<std::string>()>;

  Query_Api_Key_Manager* apiKeys = nullptr;
  // Local addresses of the voice sockets, the query listeners and the file
  // transfer listeners.
  BindingList voiceBindings;
  BindingList queryBindings;
  BindingList fileTransferBindings;
  // Wall clock in 100-ns ticks since 1970 (API-key times).
  std::function<int64_t()> nowTicks;
  // Asks the process to stop (the host's stop request after its short wait).
  std::function<void()> requestProcessStop;
};
