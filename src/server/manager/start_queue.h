#pragma once
// The stored servers that the start brings up behind the open ServerQuery
// port: a queue of server ids taken by a few loader threads, each server
// loaded on its own (its channels, its init, its entry in the registry). A
// command that names a server still waiting here moves it to the front and
// waits for it, so a script that connects the moment the port opens finds
// its server up as it did when the port opened after the last server.
//
// Threads: the loader threads run `load`; the other operations on any
// thread. m_Lock guards the queue, the ids being loaded and the flags; the
// loads themselves run without it. `load` and `finished` must not call back
// into the queue's stop().

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "thread/mutex.h"

class ServerStartQueue {
 public:
  struct Entry {
    uint64_t serverId = 0;
    uint16_t port = 0;
  };
  // Loads one server; false stops the loading of the rest (they are handed
  // to `dropped`).
  using Load = std::function<bool(const Entry&)>;
  // Runs once after the last load, on the loader thread that ended last;
  // `stopped` tells that stop() cut the queue short.
  using Finished = std::function<void(bool stopped)>;
  // Gets the entries that were never loaded (after a failed load or a stop).
  using Dropped = std::function<void(const std::vector<Entry>&)>;

  ServerStartQueue() = default;
  ~ServerStartQueue();
  ServerStartQueue(const ServerStartQueue&) = delete;
  ServerStartQueue& operator=(const ServerStartQueue&) = delete;

  // Starts `threads` loader threads (at least one) on the entries, in their
  // order. Called once.
  void start(std::vector<Entry> entries, size_t threads, Load load, Dropped dropped, Finished finished);

  // True while the server is queued or being loaded.
  bool pending(uint64_t serverId) const;
  // When the server still waits in the queue, moves it to the front; then
  // waits until it is loaded (or dropped), at most `timeout`. True when it
  // is no longer pending.
  bool awaitServer(uint64_t serverId, std::chrono::milliseconds timeout);
  // Waits until every entry was loaded or dropped.
  void awaitAll();
  // Drops what still waits, lets the loads in progress end and joins the
  // threads. Safe to call more than once, and when start() never ran.
  void stop();

 private:
  void run();
  // Takes the rest of the queue out under the lock (the caller holds it).
  std::vector<Entry> takeRest() REQUIRES(m_Lock);

  mutable Mutex m_Lock;
  CondVar m_Changed;
  std::deque<Entry> m_Waiting GUARDED_BY(m_Lock);
  std::set<uint64_t> m_Loading GUARDED_BY(m_Lock);
  size_t m_Running GUARDED_BY(m_Lock) = 0;  // loader threads not yet ended
  // Loader threads still taking entries: the one that takes it to 0 reports
  // the end (m_Running cannot say which: two threads may read it before
  // either counts itself out).
  size_t m_Taking GUARDED_BY(m_Lock) = 0;
  bool m_Stopping GUARDED_BY(m_Lock) = false;
  Load m_Load;
  Dropped m_Dropped;
  Finished m_Finished;
  std::vector<std::thread> m_Threads;  // start() and stop() only
};
