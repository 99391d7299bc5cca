#pragma once
// A readiness wait on a few sockets, each with an interest (read, write,
// both, or write and error). Like a classic select set it holds at most 64
// sockets per kind; a socket that does not fit is left out silently.
//
// Threads: none; one owner (the announcer thread).

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class KL3ASelectSet {
 public:
  static constexpr size_t kSetSize = 64;

  enum Interest : uint8_t { kRead = 0, kWrite = 1, kReadWrite = 2, kWriteError = 3 };
  // Results after a wait; kPending: the interest changed during this pass.
  enum Result : uint8_t {
    kNone = 0,
    kPending = 1,
    kNoEvent = 2,
    kReadable = 4,
    kWritable = 8,
    kWritableOnly = 16,
    kErrored = 32
  };

  struct Entry {
    uint8_t connectionIndex = 0;
    int socket = -1;
    Interest interest = kRead;
    uint8_t result = kNone;
  };

  void add(int socket, uint8_t connectionIndex, Interest interest);
  void remove(int socket);
  void clear();
  void setInterest(int socket, Interest interest);
  bool empty() const { return m_Entries.empty(); }
  // The first entry, or null.
  Entry* first();

  // Waits up to `timeoutMs` for the entries' interests; false when the wait
  // failed (no results this pass).
  bool wait(int timeoutMs);

 private:
  // The sockets of one kind, in the order they were added.
  struct Set {
    std::vector<int> sockets;
    bool contains(int socket) const;
    void add(int socket);
    void remove(int socket);
  };
  void addToSets(int socket, Interest interest);
  void removeFromSets(int socket, Interest interest);
  uint8_t resultOf(const Entry& entry, short events) const;

  Set m_Read, m_Write, m_Error;
  std::map<int, Entry> m_Entries;
  bool m_Polled = false;
};
