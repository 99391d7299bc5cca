#pragma once
// Jobs that wait for one serial executor (a virtual server's strand), taken
// in turns that are fair to the requests behind them rather than to the
// senders: a job that stands for n waiting requests (the HTTP query session
// of one key carries every request of that key, one at a time) is charged
// 1/n of a turn, so those n requests are served about as often as n
// sessions of one request each. Jobs of weight 1 keep their arrival order;
// so does any sender that has at most one job waiting at a time.
//
// The clock the charges are counted on moves a little with every job taken:
// by one turn shared among the requests that wait (the weights of the jobs
// waiting). A sender that has one job waiting at a time, added again soon
// after its last one ran, so finds the others' jobs spread over the turn
// ahead of it and passes those its charge is smaller than, instead of
// waiting behind every job added since its last one ran.
//
// Every add() is paired with one next() by whoever runs the executor: the
// executor is handed one "take the next job" step per added job, and the
// step runs the job next() picks, which need not be the one it was added with.
//
// Threads: any thread adds; the executor takes. m_Lock guards all state and
// is a leaf: no job runs and nothing is called while it is held.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "thread/mutex.h"

class FairTurns {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  // A weight above this is taken as this: a job of weight 1 waits behind at
  // most this many weighted turns per turn of its own.
  static constexpr uint32_t kMaxWeight = 256;

  // `weight` is the number of requests the job stands for (0 counts as 1).
  void add(std::unique_ptr<Job> job, uint32_t weight);
  // The job whose turn it is; null when none waits.
  std::unique_ptr<Job> next();
  std::size_t waiting() const;

  template <typename Fn>
  static std::unique_ptr<Job> makeJob(Fn&& fn) {
    struct Callable final : Job {
      explicit Callable(Fn&& f) : fn(std::forward<Fn>(f)) {}
      void run() override { fn(); }
      std::decay_t<Fn> fn;
    };
    return std::make_unique<Callable>(std::forward<Fn>(fn));
  }

 private:
  // One whole turn in the units of the clock below.
  static constexpr uint64_t kTurn = 1u << 20;

  struct Waiting {
    uint32_t weight;  // clamped to 1..kMaxWeight
    std::unique_ptr<Job> job;
  };

  mutable Mutex m_Lock;
  // A job added now finishes at clock + kTurn / weight; each job taken moves
  // the clock by kTurn / (the weights waiting, the taken one's included).
  // Jobs are taken by (finish tag, arrival number).
  uint64_t m_Clock GUARDED_BY(m_Lock) = 0;
  uint64_t m_Arrivals GUARDED_BY(m_Lock) = 0;
  uint64_t m_WaitingWeight GUARDED_BY(m_Lock) = 0;
  std::map<std::pair<uint64_t, uint64_t>, Waiting> m_Waiting GUARDED_BY(m_Lock);
};
