// The compact store of sent hint flags answers like a plain map from id to
// flags (absent = 0) through any run of changes.

#include "common/chanclients/sent_hint_flags.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

template <typename Id>
void expectSame(const SentHintFlags<Id>& store, const std::map<Id, uint32_t>& model) {
  ASSERT_EQ(store.size(), model.size());
  EXPECT_EQ(store.empty(), model.empty());
  std::map<Id, uint32_t> seen;
  store.forEach([&seen](Id id, uint32_t flags) { EXPECT_TRUE(seen.emplace(id, flags).second) << id; });
  EXPECT_EQ(seen, model);
  for (const auto& [id, flags] : model) EXPECT_EQ(store.get(id), flags) << id;
}

// Changes drawn at random against a std::map: ids clustered as the server
// hands them out (or spread over the whole range), values mostly one common
// one, or spread over many so the common value changes hands.
struct ChangeRun {
  const char* name;
  uint64_t idSpan;  // ids are drawn from [base, base + idSpan)
  uint64_t base;
  int distinctValues;  // values 1..distinctValues besides the common one
  int commonPercent;   // share of sets with the common value
  int erasePercent;    // share of changes that forget an id
};

template <typename Id>
void runAgainstModel(const ChangeRun& run) {
  SCOPED_TRACE(run.name);
  std::mt19937_64 random(20261217);
  SentHintFlags<Id> store;
  std::map<Id, uint32_t> model;
  constexpr uint32_t kCommon = 240;
  for (int step = 0; step < 20000; ++step) {
    const Id id = static_cast<Id>(run.base + random() % run.idSpan);
    const int roll = static_cast<int>(random() % 100);
    uint32_t flags = 0;
    if (roll >= run.erasePercent) {
      flags = static_cast<int>(random() % 100) < run.commonPercent
                  ? kCommon
                  : 1 + static_cast<uint32_t>(random() % static_cast<uint64_t>(run.distinctValues));
    }
    store.set(id, flags);
    if (flags == 0) {
      model.erase(id);
    } else {
      model[id] = flags;
    }
    if (step % 997 == 0) expectSame(store, model);
    EXPECT_EQ(store.get(id), flags);
  }
  expectSame(store, model);
  // Forgetting every id leaves it empty, and it works on afterwards.
  for (const auto& [id, flags] : model) store.erase(id);
  EXPECT_TRUE(store.empty());
  store.set(static_cast<Id>(run.base), 7);
  EXPECT_EQ(store.get(static_cast<Id>(run.base)), 7u);
  store.clear();
  EXPECT_EQ(store.get(static_cast<Id>(run.base)), 0u);
}

const ChangeRun kRuns[] = {
    {"clustered ids, one common value", 600, 1, 3, 95, 10},
    {"ids over the whole range", 65535, 1, 3, 90, 20},
    {"many values, the common one changes hands", 300, 1, 500, 10, 10},
    {"mostly forgetting", 200, 1, 4, 50, 60},
    {"ids near the top of the range", 130, 65405, 2, 80, 15},
};

TEST(SentHintFlags, AnswersAsAMapOfClientIds) {
  for (const ChangeRun& run : kRuns) runAgainstModel<uint16_t>(run);
}

TEST(SentHintFlags, AnswersAsAMapOfChannelIds) {
  for (ChangeRun run : kRuns) {
    run.base += uint64_t{1} << 40;  // channel ids are wide
    runAgainstModel<uint64_t>(run);
  }
}

}  // namespace
