#pragma once
// Flood points of one virtual server, per sender key and category. Every
// charge adds points; points leak away at the tick rate (points per second),
// computed lazily from the entry's last update. A sender whose points, cut to
// an integer, exceed its category's threshold is blocked.
//
// Threads: no lock of its own. Every caller holds the owning virtual server's
// ServerLock (the command flood check, the join checks, the periodic tick).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// The flood part of a command: which category it charges and how much.
struct FloodCost {
  uint32_t category = 0;
  int32_t cost = 0;
};

class AntiFlood {
 public:
  enum Category : uint32_t { CATEGORY_COMMAND = 0, CATEGORY_IP = 1, CATEGORY_PLUGIN = 2, CATEGORY_COUNT = 3 };

  // Steady clock in nanoseconds; tests hand in their own.
  using Clock = std::function<int64_t()>;
  static int64_t steadyNanoseconds();

  struct Entry {
    double points = 0;
    int64_t lastUpdate = 0;  // steady clock, ns
  };

  explicit AntiFlood(Clock clock = steadyNanoseconds);

  // A tick rate of 0 or less is a configuration slip: it would never let
  // points leak away, so 5 is used (with a warning). A plugin threshold of 0
  // means "same as commands". Existing entries stay.
  void configure(int32_t tickRate, int32_t commandThreshold, int32_t ipThreshold, int32_t pluginThreshold);

  // Charges `cost` (may be negative) to `key` in `cost.category`; true when
  // the sender is now blocked. The cost is charged either way. An unknown
  // category charges nothing and never blocks.
  bool addPoints(std::string_view key, FloodCost cost);

  // The entry's points decayed to now (not below 0), and now.
  std::pair<double, int64_t> decayedPoints(const Entry& entry) const;

  // Decays every entry of the category to now; entries at 0 are removed.
  void decayAndPrune(uint32_t category);

  // The stored points of a key (as of its last update), 0 when unknown.
  double storedPoints(std::string_view key, uint32_t category) const;
  size_t entryCount(uint32_t category) const;
  int32_t tickRate() const { return m_TickRate; }
  int32_t threshold(uint32_t category) const;

  // Milliseconds until `points` (just charged with `cost`) have leaked down to
  // where that charge would have been accepted; 0 when it already is.
  int64_t waitMilliseconds(double points, uint32_t category, int32_t cost) const;

 private:
  struct Bucket {
    std::unordered_map<std::string, Entry> entries;
    int32_t threshold = 0;
  };

  Clock m_Clock;
  int32_t m_TickRate = 5;
  Bucket m_Categories[CATEGORY_COUNT];
};
