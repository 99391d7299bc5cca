// The file directories of a server's channels.

#include <string>
#include <vector>

#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/variables/channel_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/virtualserver/base/virtualserverbase.h"

// Only builds the name, without looking at the disk: a file base of "files/1" and channel 7 give
// "files/1/channel_7".
std::string VirtualServerBase::getChannelStorageDirectory(uint64_t channelId) const {
  return getVariableAsString(server_prop::virtualserver_filebase) + "/channel_" + std::to_string(channelId);
}

// Ids without a channel are skipped, and a failure for one channel does not stop the others. The
// lock is held through the disk work, so the channel pointers stay valid.
void VirtualServerBase::createChannelFileDirectories(const std::vector<uint64_t>& channelIds) {
  ServerLock lock(*this);
  if (!m_ChanClients) return;
  for (uint64_t id : channelIds) {
    Channel* channel = m_ChanClients->getChannel(id);
    if (channel == nullptr) continue;
    const std::string current = channel->getVariableAsString(channel_prop::channel_filepath);
    // A stored path that is still a directory is kept even if it differs from the one built today,
    // so files already there stay reachable after the file base changes.
    if (!current.empty() && CustomFileHelpers::isDirectory(current)) continue;
    const std::string path = getChannelStorageDirectory(id);
    const uint32_t error = CustomFileHelpers::createDirectory(path);
    if (error != ERROR_ok && error != ERROR_file_already_exists) {
      logMessage(
          "Unable to create virtualserver channel(cid: " + std::to_string(id) + ") filetransfer directory : " + path,
          LOG_ERROR, "VirtualServerBase", m_ServerId);
      // An empty path keeps the channel from pointing at a directory that could not be made.
      channel->setTextVariable(channel_prop::channel_filepath, "");
      continue;
    }
    // When the stored path was right and only the directory was missing, creating it was enough
    // and there is nothing to store.
    if (current != path) {
      channel->setTextVariable(channel_prop::channel_filepath, path);
      // The path is worked out again at every start; an unstored one only
      // costs the next start the same step.
      if (const uint32_t saved = channel->saveProperties(); saved != ERROR_ok)
        logMessage("unable to store the filetransfer path of channel(cid: " + std::to_string(id) +
                       "): " + getErrorMessage(saved),
                   LOG_WARNING, "VirtualServerBase", m_ServerId);
    }
  }
}
