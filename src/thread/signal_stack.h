#pragma once
// Threads of the process. Each gets a signal stack of its own, so the crash
// handler (installed with SA_ONSTACK) still runs when a thread overflowed
// its own stack and leaves its dump like any other crash. The kernel keeps
// one signal stack per thread: every thread function the process owns starts
// through startThread, and the main thread calls useSignalStack itself.
//
// Threads: each call concerns only the calling thread.

#include <cstddef>
#include <thread>
#include <utility>

// Room for the crash handler: its fixed texts, directory walk and backtrace.
inline constexpr std::size_t kSignalStackSize = 256 * 1024;

// Gives the calling thread its signal stack, once; it is released when the
// thread ends. False when the memory could not be had (the thread then
// runs without, as before).
bool useSignalStack();

// True when the calling thread has a signal stack in use.
bool hasSignalStack();

// std::thread running fn(args...) on a thread that has its signal stack.
template <typename Fn, typename... Args>
std::thread startThread(Fn&& fn, Args&&... args) {
  return std::thread(
      [](auto&& body, auto&&... bodyArgs) {
        useSignalStack();
        std::forward<decltype(body)>(body)(std::forward<decltype(bodyArgs)>(bodyArgs)...);
      },
      std::forward<Fn>(fn), std::forward<Args>(args)...);
}
