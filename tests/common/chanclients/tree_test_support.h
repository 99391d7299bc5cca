#pragma once
// Shared pieces of the channel-tree tests: a clock the tests move by hand,
// property sets, and a server with a tree on in-memory storage.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/chanclients/memory_tree_storage.h"
#include "common/chanclients/chanclients.h"
#include "common/chanclients/tree_clock.h"
#include "common/ids/error_codes.h"
#include "common/time/steady_clock.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"

// Monotonic and wall clocks driven by the test.
struct ManualClock {
  static inline uint64_t monotonicNs = 1000ull * 1000000000ull;
  static inline int64_t wallSeconds = 1700000000;
  static uint64_t readNs() { return monotonicNs; }
  static uint64_t readMs() { return monotonicNs / 1000000ull; }
  static int64_t readWall() { return wallSeconds; }
  static void advanceSeconds(uint64_t s) {
    monotonicNs += s * 1000000000ull;
    wallSeconds += static_cast<int64_t>(s);
  }
  static void advanceMs(uint64_t ms) { monotonicNs += ms * 1000000ull; }
};

class ManualClockTest : public testing::Test {
 protected:
  void SetUp() override {
    ManualClock::monotonicNs = 1000ull * 1000000000ull;
    ManualClock::wallSeconds = 1700000000;
    setTreeClockSources(&ManualClock::readNs, &ManualClock::readWall);
    setSteadyClockSource(&ManualClock::readMs);
  }
  void TearDown() override {
    setTreeClockSources(nullptr, nullptr);
    setSteadyClockSource(nullptr);
  }
};

struct ChannelSpec {
  std::string name;
  bool permanent = true;
  bool semiPermanent = false;
  bool isDefault = false;
  uint64_t order = 0;
};

inline Variables channelProps(const ChannelSpec& spec) {
  using namespace channel_prop;
  Variables v(channelPropertyPrototype());
  v.setTextVariable(channel_name, spec.name);
  v.setVariableAsBool(channel_flag_permanent, spec.permanent);
  v.setVariableAsBool(channel_flag_semi_permanent, spec.semiPermanent);
  v.setVariableAsBool(channel_flag_default, spec.isDefault);
  v.setVariableAsUInt64(channel_order, spec.order);
  return v;
}

inline Variables channelProps(const std::string& name, uint64_t order = 0) {
  return channelProps(ChannelSpec{name, true, false, false, order});
}

inline Variables clientProps(const std::string& uniqueId, const std::string& nickname, uint32_t type = 0) {
  using namespace client_prop;
  Variables v(clientPropertyPrototype());
  v.setTextVariable(client_unique_identifier, uniqueId);
  v.setTextVariable(client_nickname, nickname);
  v.setVariableAsUInt(client_type, type);
  return v;
}

// `text` `times` times over (long names, topics and descriptions).
inline std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// An empty change set of the channel table.
inline Variables channelChanges() { return Variables(channelPropertyPrototype()); }

// A tree of server `serverId` on in-memory storage with one channel, 1: the
// permanent default channel "Default".
class DefaultChannelTreeTest : public ManualClockTest {
 protected:
  explicit DefaultChannelTreeTest(uint64_t serverId) : m_serverId(serverId) {}
  void SetUp() override {
    ManualClockTest::SetUp();
    ResultCode error = 1;
    tree = std::make_unique<ChanClients>(
        storage, m_serverId,
        std::vector<ChannelTreeEntry>{{0, 1, channelProps(ChannelSpec{"Default", true, false, true})}}, error);
    ASSERT_EQ(error, ERROR_ok);
  }

  MemoryTreeStorage storage;
  std::unique_ptr<ChanClients> tree;

 private:
  uint64_t m_serverId;
};
