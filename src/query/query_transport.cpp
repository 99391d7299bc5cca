#include "query/query_transport.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"

#include <boost/asio/error.hpp>

namespace {

std::atomic<uint64_t> nextTransportId{1};

// now + seconds, saturating at the largest time point; 0 seconds: never.
std::chrono::steady_clock::time_point idleDeadline(uint32_t seconds) {
  using clock = std::chrono::steady_clock;
  if (seconds == 0) return clock::time_point::max();
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
  if (room.count() <= static_cast<int64_t>(seconds)) return clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

}  // namespace

Query_Transport::Query_Transport(boost::asio::io_context& context)
    : id(nextTransportId.fetch_add(1)), m_IdleTimer(context) {}

Query_Transport::~Query_Transport() {  // NOLINT(bugprone-exception-escape): see the header
  LockGuard lock(m_IdleLock);
  m_IdleTimer.cancel();
}

void Query_Transport::reset_idle_timer() {
  const uint32_t seconds =
      MultiPurposeSingleton::instance().startParameters().getVariableAsUInt(start_param::query_timeout);
  LockGuard lock(m_IdleLock);
  m_IdleTimer.expires_at(idleDeadline(seconds));  // cancels the pending wait
  m_IdleArmed = true;
  std::weak_ptr<Query_Transport> weak = weak_from_this();
  m_IdleTimer.async_wait([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->onIdleWait(error);
  });
}

void Query_Transport::onIdleWait(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  {
    LockGuard lock(m_IdleLock);
    // A reset that raced with the expiry moved the deadline: not idle.
    if (!m_IdleArmed || m_IdleTimer.expiry() > std::chrono::steady_clock::now()) return;
    m_IdleArmed = false;
  }
  close();
}

void Query_Terminal::write_output(const std::vector<Query_Output>&, WriteHandler handler) {
  // The handler is the caller's to give away: it runs once and goes.
  const WriteHandler refuse = std::move(handler);
  refuse(boost::asio::error::operation_not_supported);
}
