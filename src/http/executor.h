#pragma once
// Carries completions onto the HTTP client's I/O context. Every completion
// is posted, so it never runs inside the call that started the operation
// (a caller may hold its own lock there).

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace http {

class ExecutorInterface {
 public:
  virtual ~ExecutorInterface() = default;
  virtual void post(std::function<void()> work) = 0;

  // A callback of the same signature that runs `callback` on the I/O context.
  template <typename... Args>
  std::function<void(Args...)> wrap(std::function<void(Args...)> callback) {
    return [this, callback = std::move(callback)](Args... args) { post([callback, args...] { callback(args...); }); };
  }
};

class BoostExecutorInterface : public ExecutorInterface {
 public:
  explicit BoostExecutorInterface(boost::asio::io_context& io) : m_io(io) {}
  void post(std::function<void()> work) override { boost::asio::post(m_io, std::move(work)); }
  boost::asio::io_context& context() { return m_io; }

 private:
  boost::asio::io_context& m_io;
};

}  // namespace http
