/*
 * Gives channel creation parameters value semantics although their properties sit behind a
 * unique_ptr: copies are deep, moves hand the pointer over.
 */
#include "server/host/host_interface.h"

#include "common/variables/channel_properties.h"

KL3ChannelCreationParams::KL3ChannelCreationParams()
    : channelProperties(std::make_unique<Variables>(channelPropertyPrototype())) {}

// A moved-from source has no properties left; its copy gets a fresh set from the prototype, so a
// copy's pointer is not null.
KL3ChannelCreationParams::KL3ChannelCreationParams(const KL3ChannelCreationParams& other)
    : parentChannelId(other.parentChannelId),
      channelId(other.channelId),
      channelProperties(other.channelProperties ? std::make_unique<Variables>(*other.channelProperties)
                                                : std::make_unique<Variables>(channelPropertyPrototype())) {}

KL3ChannelCreationParams::KL3ChannelCreationParams(KL3ChannelCreationParams&& other) noexcept = default;

KL3ChannelCreationParams& KL3ChannelCreationParams::operator=(const KL3ChannelCreationParams& other) {
  if (this != &other) {
    // Copying first leaves this object unchanged if the copy throws.
    KL3ChannelCreationParams copy(other);
    *this = std::move(copy);
  }
  return *this;
}

KL3ChannelCreationParams& KL3ChannelCreationParams::operator=(KL3ChannelCreationParams&& other) noexcept = default;

KL3ChannelCreationParams::~KL3ChannelCreationParams() = default;
