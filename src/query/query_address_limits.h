#pragma once
// Per-address limits of ServerQuery connections: a token bucket that every
// connection and every command is charged to (with strikes that turn repeated
// flooding into a long block), and a count of open connections.
//
// Threads: no lock of its own; the Query_Manager calls it only under its
// manager mutex.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

struct Query_Flood_State {
  int64_t lastUpdateNs = 0;  // steady clock
  double tokens = 0;         // charges still allowed; negative: in debt, blocked
  double strikes = 0;        // +1 per charge that ends in debt, -1 per second, at most 3
};

// The instance settings, read afresh for every charge.
struct Query_Flood_Settings {
  double commands = 10;     // serverinstance_serverquery_flood_commands
  double timeSeconds = 3;   // serverinstance_serverquery_flood_time
  double banSeconds = 600;  // serverinstance_serverquery_ban_time
  double rate() const;      // tokens per second
};

// Hashes the 4 or 16 address bytes; equality also compares the scope id.
struct QueryAddressHash {
  std::size_t operator()(const boost::asio::ip::address& address) const noexcept;
};

class QueryAddressLimits {
 public:
  using Address = boost::asio::ip::address;
  // Steady clock in nanoseconds; tests pass their own.
  using Clock = std::function<int64_t()>;

  explicit QueryAddressLimits(Clock clock);

  // Refills the bucket for the time passed and adds `charge` (-1 for a
  // connection or a command, 0 for a refresh). A third debt within about a
  // second sets the debt to the full ban time.
  Query_Flood_State charge(const Address& address, double charge, const Query_Flood_Settings& settings);
  // Charges one command; returns the wait in whole seconds (0 or less when
  // not in debt) and the tokens left.
  std::pair<int64_t, double> floodCheck(const Address& address, const Query_Flood_Settings& settings);
  // The wait and tokens the bucket has now, changing nothing: no charge, no
  // strike, no bucket made.
  std::pair<int64_t, double> floodWait(const Address& address, const Query_Flood_Settings& settings) const;
  // Refreshes every bucket and drops those back at their full allowance
  // with no strikes.
  void prune(const Query_Flood_Settings& settings);

  // Counts a connection when below `limit` (limit < 1: no limit) or when
  // the address is allow-listed; false leaves the count as it is.
  bool addConnection(const Address& address, int64_t limit, bool allowListed);
  void releaseConnection(const Address& address);

  std::size_t bucketCount() const { return m_Buckets.size(); }
  int32_t connectionCount(const Address& address) const;

 private:
  Clock m_Clock;
  std::unordered_map<Address, Query_Flood_State, QueryAddressHash> m_Buckets;
  std::unordered_map<Address, int32_t, QueryAddressHash> m_Connections;  // entries only while above 0
};

int64_t steadyClockNanoseconds();
