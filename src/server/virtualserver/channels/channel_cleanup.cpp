// Empty and silenced channels: an emptied temporary channel goes once its
// delete delay is over (at once without one), looked at when a client leaves
// it and by the tick's sweep; forced silence follows the number of clients
// in a channel.

#include <set>
#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/time/steady_clock.h"
#include "common/variables/channel_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Removal runs in two stages: the sweep collects the ids of expired channels in small batches
// under the lock, then passes each to the removal, which checks flags, delay and occupancy again
// before calling channelDelete. Waiting times are steady-clock milliseconds, delete delays are
// seconds. Forced silence is separate and goes through channelEdit, so a switch is stored and
// announced like any other edit.
constexpr const char* kLogChannel = "VirtualServerBase";

}  // namespace

bool ChannelOperations::isChannelFamilyEmpty(const Channel& channel) {
  // Query sessions are asked for separately, channel by channel: one session in a subchannel is
  // enough to keep the whole family.
  if (!channel.isFamilyEmpty(nullptr)) return false;
  std::vector<uint64_t> family;
  channel.getSubchannelIDs(family);
  family.push_back(channel.getChannelID());
  for (uint64_t id : family) {
    if (!m_Server.querySessionsIn(id).empty()) return false;
  }
  return true;
}

// Id 0 looks at every channel, another id at the whole family below its top-level channel. A
// refused deletion is only logged, so the result is still ok.
ResultCode ChannelOperations::removeEmptyChannel(uint64_t channelId) {
  using namespace channel_prop;
  // Held for the whole walk and taken again inside channelDelete, so this lock has to nest.
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_invalid_channelid;
  std::vector<uint64_t> candidates;
  if (channelId == 0) {
    tree->getChannelIDList(candidates);
  } else {
    Channel* channel = tree->getChannel(channelId);
    if (channel == nullptr) return ERROR_invalid_channelid;
    // A client leaving a subchannel can leave its parents empty too, so the search starts from the
    // top of the branch.
    Channel* top = channel;
    while (top->getParentChannel() != nullptr) top = top->getParentChannel();
    if (top == channel) {
      candidates.push_back(channelId);
    } else {
      for (const auto& [id, sub] : top->getSubchannels()) {
        candidates.push_back(id);
        sub->getSubchannelIDs(candidates);
      }
      candidates.push_back(top->getChannelID());
    }
  }
  const uint64_t nowMs = steadyNowMs();
  for (uint64_t id : candidates) {
    Channel* channel = tree->getChannel(id);
    // Deleting a channel takes its subchannels along. With 3 inside 2 inside 1 the candidates are
    // 2, 3, 1; once 2 is gone, 3 is no longer found.
    if (channel == nullptr) continue;
    const bool permanent = channel->getVariableAsBool(channel_flag_permanent);
    const bool semiPermanent = channel->getVariableAsBool(channel_flag_semi_permanent);
    const int32_t delay = channel->getVariableAsInt(channel_delete_delay);
    // With a delay of 30 and m_emptySince at 100000, the channel is kept until nowMs reaches
    // 130000. A start of 0 means no waiting time is running, so a delayed channel stays.
    if (!permanent && !semiPermanent && !channel->getVariableAsBool(channel_flag_default) && delay > 0 &&
        (channel->m_emptySince == 0 || channel->m_emptySince + 1000ull * static_cast<uint64_t>(delay) > nowMs)) {
      continue;
    }
    if (permanent || semiPermanent || !isChannelFamilyEmpty(*channel)) continue;
    logRefusedRemoval(id, channelDelete(id, 0, false));
  }
  return ERROR_ok;
}

void ChannelOperations::logRefusedRemoval(uint64_t channelId, ResultCode result) {
  if (result.ok()) return;
  logMessage("unable to remove empty channel cid: " + std::to_string(channelId) + ", error: " + getErrorMessage(result),
             LOG_ERROR, kLogChannel, m_Server.getServerID());
}

void ChannelOperations::removeExpiredEmptyChannels(uint64_t nowMs) {
  constexpr int kChannelsPerPass = 50;
  // Ids rather than pointers, because the lock is released before the removals and a channel may
  // be gone by then.
  std::vector<uint64_t> expired;
  {
    VirtualServer::ServerLock lock(m_Server);
    ChanClients* tree = m_Server.chanClients();
    if (tree == nullptr) return;
    std::set<Channel*>& waiting = tree->m_emptyDelayedChannels;
    // The cursor is only compared as a key, never dereferenced, so the scan resumes correctly even
    // if that channel has left the set.
    auto it = tree->m_emptyScanCursor != nullptr ? waiting.upper_bound(tree->m_emptyScanCursor) : waiting.begin();
    if (it == waiting.end()) it = waiting.begin();
    Channel* last = nullptr;
    for (int visited = 0; visited < kChannelsPerPass && it != waiting.end(); ++visited, ++it) {
      Channel* channel = *it;
      last = channel;
      // Widened to 64 bits, since 1000 * delay overflows 32 bits from about 25 days on.
      const int64_t delay = channel->getVariableAsInt(channel_prop::channel_delete_delay);
      if (channel->m_emptySince != 0 &&
          static_cast<int64_t>(nowMs) >= static_cast<int64_t>(channel->m_emptySince) + 1000 * delay) {
        expired.push_back(channel->getChannelID());
      }
    }
    // With 120 channels waiting, the passes visit 50, 50 and 20; the last one reaches the end and
    // clears the cursor, so the next starts over.
    tree->m_emptyScanCursor = it == waiting.end() ? nullptr : last;
  }
  // Another thread may fill or delete a collected channel meanwhile: the
  // removal looks at each one again under the lock.
  // Refusals are logged inside; a channel gone meanwhile needs no removal.
  for (uint64_t id : expired) removeEmptyChannel(id).ignore();
}

void ChannelOperations::updateForcedSilence(uint64_t channelId) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Channel* channel = tree != nullptr ? tree->getChannel(channelId) : nullptr;
  if (channel == nullptr) return;
  const uint32_t clients = static_cast<uint32_t>(channel->getClients().size());
  const uint32_t minimum =
      m_Server.getVariableAsUInt(server_prop::virtualserver_min_clients_in_channel_before_forced_silence);
  const bool silenced = channel->getVariableAsBool(channel_prop::channel_forced_silence);
  // With a minimum of 10, the tenth client switches silence on and a drop to nine switches it off.
  // While the flag already fits, the channel is only marked as changed.
  if (silenced == (clients >= minimum)) {
    m_Server.markChannelChanged(channelId);
    return;
  }
  // The server's own edit: no password in it, everyone told. A refusal keeps
  // the flag until the next change of the channel's clients.
  if (const ResultCode edited =
          channelEdit(channelId, silenced ? "channel_forced_silence=0" : "channel_forced_silence=1", 0,
                      {.passwordPrehashed = true, .passwordStored = true});
      edited.failed())
    logMessage(
        "unable to change the forced silence of channel cid: " + std::to_string(channelId) + ": " + edited.message(),
        LOG_WARNING, kLogChannel, m_Server.getServerID());
}
