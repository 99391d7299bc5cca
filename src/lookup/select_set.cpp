/*
 * Maps sockets to their interests and turns one poll call into a result for each entry. wait
 * rebuilds the three sets from the entries, polls, and stores what resultOf makes of the returned
 * events. From a successful wait until the next one m_Polled is set, and setInterest then only
 * notes the change instead of touching the sets.
 */
#include "lookup/select_set.h"

#include <poll.h>

#include <algorithm>

bool KL3ASelectSet::Set::contains(int socket) const {
  return std::find(sockets.begin(), sockets.end(), socket) != sockets.end();
}

void KL3ASelectSet::Set::add(int socket) {
  // With 64 read sockets present, a 65th kRead socket is not stored, so wait does not poll it and
  // its result stays kNone.
  if (!contains(socket) && sockets.size() < kSetSize) sockets.push_back(socket);
}

void KL3ASelectSet::Set::remove(int socket) {
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
}

void KL3ASelectSet::addToSets(int socket, Interest interest) {
  if (interest == kRead || interest == kReadWrite) m_Read.add(socket);
  // Every interest but kRead includes writing, kWriteError too.
  if (interest != kRead) m_Write.add(socket);
  if (interest == kWriteError) m_Error.add(socket);
}

void KL3ASelectSet::removeFromSets(int socket, Interest interest) {
  if (interest == kRead || interest == kReadWrite) m_Read.remove(socket);
  if (interest != kRead) m_Write.remove(socket);
  if (interest == kWriteError) m_Error.remove(socket);
}

void KL3ASelectSet::add(int socket, uint8_t connectionIndex, Interest interest) {
  // Adding a known socket again replaces its entry, with index and interest, and drops its result.
  m_Entries[socket] = Entry{connectionIndex, socket, interest, kNone};
  addToSets(socket, interest);
}

void KL3ASelectSet::remove(int socket) {
  auto found = m_Entries.find(socket);
  if (found == m_Entries.end()) return;
  removeFromSets(socket, found->second.interest);
  m_Entries.erase(found);
}

void KL3ASelectSet::clear() {
  m_Entries.clear();
  m_Read.sockets.clear();
  m_Write.sockets.clear();
  m_Error.sockets.clear();
  m_Polled = false;
}

void KL3ASelectSet::setInterest(int socket, Interest interest) {
  auto found = m_Entries.find(socket);
  if (found == m_Entries.end() || found->second.interest == interest) return;
  Entry& entry = found->second;
  if (m_Polled) {
    // The sets are rebuilt before the next wait; this pass has no event.
    entry.interest = interest;
    // The old result answered the old interest; kPending keeps it from being acted on under the
    // new one.
    entry.result = kPending;
    return;
  }
  removeFromSets(socket, entry.interest);
  entry.interest = interest;
  addToSets(socket, interest);
  entry.result = kNone;
}

KL3ASelectSet::Entry* KL3ASelectSet::first() { return m_Entries.empty() ? nullptr : &m_Entries.begin()->second; }

uint8_t KL3ASelectSet::resultOf(const Entry& entry, short events) const {
  // Errors and hang-ups count as readable, so that a reader calls receive and picks up the error
  // there.
  const bool readable = (events & (POLLIN | POLLERR | POLLHUP)) != 0 && m_Read.contains(entry.socket);
  const bool writable = (events & POLLOUT) != 0 && m_Write.contains(entry.socket);
  const bool errored = (events & POLLERR) != 0 && m_Error.contains(entry.socket);
  switch (entry.interest) {
    case kRead:
      return readable ? kReadable : kNoEvent;
    case kWrite:
      return writable ? kWritable : kNoEvent;
    case kReadWrite: {
      if (!readable && !writable) return kNoEvent;
      // Both bits can be set together: 4 | 8 gives 12.
      uint8_t result = 0;
      if (readable) result |= kReadable;
      if (writable) result |= kWritable;
      return result;
    }
    case kWriteError:
      // Writability is tested first, so POLLOUT and POLLERR together give kWritableOnly.
      return writable ? kWritableOnly : errored ? kErrored : kNoEvent;
  }
  return kNoEvent;
}

bool KL3ASelectSet::wait(int timeoutMs) {
  // Cleared before polling, so that after a failed wait setInterest changes the sets directly
  // again.
  m_Polled = false;
  m_Read.sockets.clear();
  m_Write.sockets.clear();
  m_Error.sockets.clear();
  std::vector<pollfd> polled;
  // The map runs in ascending socket number, so when a set overflows the lowest numbers get the
  // places.
  for (auto& [socket, entry] : m_Entries) {
    entry.result = kNone;
    addToSets(socket, entry.interest);
    pollfd item{socket, 0, 0};
    if (m_Read.contains(socket)) item.events |= POLLIN;
    if (m_Write.contains(socket)) item.events |= POLLOUT;
    // poll reports POLLERR without being asked, so a socket only in the error set is polled with
    // no event bits.
    if (item.events != 0 || m_Error.contains(socket)) polled.push_back(item);
  }
  // A signal that interrupts poll ends here too; the results were already reset to kNone.
  if (::poll(polled.data(), polled.size(), timeoutMs) < 0) return false;
  for (const pollfd& item : polled) {
    Entry& entry = m_Entries[item.fd];
    entry.result = resultOf(entry, item.revents);
  }
  m_Polled = true;
  return true;
}
