// Commands waiting for a server take turns fair to the requests behind them:
// arrival order among single requests, a turn per request for a sender that
// carries many, and no sender starved by weighted ones.

#include "common/fair_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Adds a job that appends its name to `ran` when it runs.
void addNamed(FairTurns& turns, std::vector<std::string>& ran, std::string name, uint32_t weight) {
  turns.add(FairTurns::makeJob([&ran, name = std::move(name)] { ran.push_back(name); }), weight);
}

std::vector<std::string> runAll(FairTurns& turns, std::vector<std::string>& ran) {
  while (std::unique_ptr<FairTurns::Job> job = turns.next()) job->run();
  return ran;
}

TEST(FairTurns, OrderOfJobsAddedTogether) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> added;  // name, weight
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"single requests keep their arrival order", {{"a", 1}, {"b", 1}, {"c", 1}}, {"a", "b", "c"}},
      {"weight 0 counts as 1", {{"a", 1}, {"b", 0}, {"c", 1}}, {"a", "b", "c"}},
      {"a job standing for 4 requests is charged a quarter of a turn",
       {{"a", 1}, {"b", 1}, {"h", 4}, {"c", 1}},
       {"h", "a", "b", "c"}},
      {"equal weights keep their arrival order", {{"h1", 8}, {"h2", 8}, {"a", 1}}, {"h1", "h2", "a"}},
      {"the lighter charge goes first", {{"h2", 2}, {"h8", 8}, {"a", 1}}, {"h8", "h2", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FairTurns turns;
    std::vector<std::string> ran;
    for (const auto& [name, weight] : c.added) addNamed(turns, ran, name, weight);
    EXPECT_EQ(turns.waiting(), c.added.size());
    EXPECT_EQ(runAll(turns, ran), c.order);
    EXPECT_EQ(turns.waiting(), 0u);
    EXPECT_EQ(turns.next(), nullptr);
  }
}

// Sessions that each have one command waiting and add the next once it has
// run, as query sessions do: one carries `carried` requests (its weight is
// what still waits), the others one request each, forever. Returns how many
// turns the single-request sessions had while the carrier's requests all ran.
int singleTurnsWhileCarrierRuns(int singles, int carried) {
  FairTurns turns;
  std::vector<std::string> ran;
  int carrierLeft = carried;
  for (int s = 0; s < singles; ++s) addNamed(turns, ran, "single", 1);
  addNamed(turns, ran, "carrier", static_cast<uint32_t>(carrierLeft));
  int singleTurns = 0;
  while (carrierLeft > 0) {
    std::unique_ptr<FairTurns::Job> job = turns.next();
    if (job == nullptr) break;
    job->run();
    if (ran.back() == "carrier") {
      if (--carrierLeft > 0) addNamed(turns, ran, "carrier", static_cast<uint32_t>(carrierLeft));
    } else {
      ++singleTurns;
      addNamed(turns, ran, "single", 1);
    }
  }
  return carrierLeft == 0 ? singleTurns : -1;
}

TEST(FairTurns, ASessionCarryingManyRequestsGetsATurnPerRequest) {
  struct Case {
    int singles;
    int carried;
    int atMost;  // single-request turns while the carried requests run
  };
  // In arrival order alone the carrier would wait a whole round of the
  // others per request: singles * carried turns (72, 7,500, 20, 1,200).
  // Charged by what still waits, its requests cost it about one round per
  // doubling of the requests it carries, its last one a whole round.
  const Case cases[] = {{6, 12, 24}, {150, 50, 750}, {20, 1, 20}, {3, 400, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.singles) + " singles, " + std::to_string(c.carried) + " carried");
    const int turns = singleTurnsWhileCarrierRuns(c.singles, c.carried);
    EXPECT_GE(turns, 0);
    EXPECT_LE(turns, c.atMost);
  }
}

// As on a busy server: every sender has one job waiting and adds its next
// one only after `transit` other jobs have run (its reply and next command
// travel meanwhile). One sender carries `weight` requests, the others one
// each. Returns the turns of single-request senders per carrier turn.
double singleTurnsPerCarrierTurn(int singles, uint32_t weight, int transit) {
  FairTurns turns;
  std::vector<std::string> ran;
  for (int s = 0; s < singles; ++s) addNamed(turns, ran, "single", 1);
  addNamed(turns, ran, "carrier", weight);
  int carrierInTransitFor = -1;  // jobs still to run before the carrier adds again; -1 while it waits
  int singleTurns = 0;
  int carrierTurns = 0;
  // Warm up for a few rounds, then count.
  for (int taken = 0; taken < 40 * singles; ++taken) {
    std::unique_ptr<FairTurns::Job> job = turns.next();
    if (job == nullptr) break;
    job->run();
    const bool counting = taken >= 10 * singles;
    if (carrierInTransitFor > 0 && --carrierInTransitFor == 0) {
      addNamed(turns, ran, "carrier", weight);
      carrierInTransitFor = -1;
    }
    if (ran.back() == "carrier") {
      carrierTurns += counting ? 1 : 0;
      carrierInTransitFor = transit;
      if (transit == 0) {
        addNamed(turns, ran, "carrier", weight);
        carrierInTransitFor = -1;
      }
    } else {
      singleTurns += counting ? 1 : 0;
      addNamed(turns, ran, "single", 1);
    }
  }
  return carrierTurns == 0 ? 1e9 : static_cast<double>(singleTurns) / carrierTurns;
}

TEST(FairTurns, ACarrierBackSoonAfterItsTurnPassesTheOthersByItsWeight) {
  struct Case {
    int singles;
    uint32_t weight;
    int transit;
  };
  // A carrier of n requests runs about once per singles / n turns of the
  // others, besides the jobs that ran while its next one travelled; in
  // arrival order it would wait a whole round of the others each time.
  const Case cases[] = {{150, 50, 1}, {150, 50, 3}, {20, 4, 1}, {40, 1, 1}, {150, 256, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.singles) + " singles, weight " + std::to_string(c.weight) + ", transit " +
                 std::to_string(c.transit));
    const double share = static_cast<double>(c.singles) / c.weight;
    const double perCarrierTurn = singleTurnsPerCarrierTurn(c.singles, c.weight, c.transit);
    EXPECT_LE(perCarrierTurn, share + c.transit + 0.5);
    EXPECT_GE(perCarrierTurn, share - 1);  // never more often than its weight allows
  }
}

TEST(FairTurns, WeightedJobsNeverStarveASingleRequest) {
  // A heavy sender that always has its next job waiting passes a single
  // request at most kMaxWeight times (a larger weight counts as that).
  for (const uint32_t weight : {FairTurns::kMaxWeight, 100000u}) {
    SCOPED_TRACE(weight);
    FairTurns turns;
    std::vector<std::string> ran;
    addNamed(turns, ran, "single", 1);
    addNamed(turns, ran, "heavy", weight);
    uint32_t passed = 0;
    while (true) {
      std::unique_ptr<FairTurns::Job> job = turns.next();
      ASSERT_NE(job, nullptr);
      job->run();
      if (ran.back() == "single") break;
      ++passed;
      addNamed(turns, ran, "heavy", weight);
    }
    EXPECT_LE(passed, FairTurns::kMaxWeight);
    EXPECT_GE(passed, FairTurns::kMaxWeight - 1);
  }
}

}  // namespace
