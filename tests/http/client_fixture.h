/*
 * Runs an I/O context on a background thread and turns each HTTP reply into a plain copy that a
 * test thread can wait for. The callback a ReplyLog hands out copies the reply on the thread that
 * calls it, appends it under the mutex and wakes the waiters; the test then reads copies. That
 * callback holds a bare pointer to its log, so the log must outlive every request that may still
 * answer.
 */
#pragma once
// An I/O context run on a thread of its own for the HTTP client tests, and
// replies captured as plain values that tests wait for.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"

struct CapturedReply {
  bool succeeded = false;
  std::string error;
  int32_t status = 0;
  std::string statusText;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Gives the first exact, case-sensitive match; a missing header and an empty one both read as
  // "".
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

class IoThread {
 public:
  IoThread() : m_work(boost::asio::make_work_guard(m_io)), m_thread([this] { m_io.run(); }) {}
  ~IoThread() {
    // Dropping the guard alone would let run() finish its pending work first; stop() ends it at
    // once, and the join comes before m_io is destroyed.
    m_work.reset();
    m_io.stop();
    m_thread.join();
  }
  boost::asio::io_context& io() { return m_io; }

 private:
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  // Declared last because the thread uses m_io as soon as it is constructed.
  std::thread m_thread;
};

// Collects replies in arrival order; wait() blocks until `count` arrived.
class ReplyLog {
 public:
  native_http::Http_Client::ReplyCallback callback() {
    return [this](const native_http::Http_Reply& reply) {
      CapturedReply captured;
      captured.succeeded = reply.succeeded();
      captured.error = reply.error_message();
      captured.status = reply.status();
      captured.statusText = reply.status_text();
      captured.body = reply.body();
      captured.headers = reply.headers_matching(".*");
      std::lock_guard<std::mutex> lock(m_lock);
      m_replies.push_back(std::move(captured));
      m_changed.notify_all();
    };
  }
  bool wait(size_t count, std::chrono::seconds patience = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, patience, [&] { return m_replies.size() >= count; });
  }
  std::vector<CapturedReply> replies() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_replies;
  }
  CapturedReply at(size_t i) {
    std::lock_guard<std::mutex> lock(m_lock);
    // An index past the end gives a default reply, whose succeeded is false.
    return i < m_replies.size() ? m_replies[i] : CapturedReply{};
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<CapturedReply> m_replies;
};
