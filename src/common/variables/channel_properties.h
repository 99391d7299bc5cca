#pragma once
// The properties of one channel. Indices 18-22 (named "3"-"7") are
// placeholders with flags 0. channel_password holds the stored form of the
// password, never the password itself.
// Built on first use and read-only afterwards; safe to read from any thread.

#include <cstdint>

#include "common/variables/variables_prototype.h"

namespace channel_prop {
enum : uint64_t {
  channel_name = 0,
  channel_topic = 1,
  channel_description = 2,
  channel_password = 3,
  channel_codec = 4,
  channel_codec_quality = 5,
  channel_maxclients = 6,
  channel_maxfamilyclients = 7,
  channel_order = 8,
  channel_flag_permanent = 9,
  channel_flag_semi_permanent = 10,
  channel_flag_default = 11,
  channel_flag_password = 12,
  channel_codec_latency_factor = 13,
  channel_codec_is_unencrypted = 14,
  channel_security_salt = 15,
  channel_delete_delay = 16,
  channel_unique_identifier = 17,
  channel_flag_maxclients_unlimited = 23,
  channel_flag_maxfamilyclients_unlimited = 24,
  channel_flag_maxfamilyclients_inherited = 25,
  channel_flag_are_subscribed = 26,
  channel_filepath = 27,
  channel_needed_talk_power = 28,
  channel_forced_silence = 29,
  channel_name_phonetic = 30,
  channel_icon_id = 31,
  channel_banner_gfx_url = 32,
  channel_banner_mode = 33,
  channel_permission_hints = 34,
};
}  // namespace channel_prop

const VariablesPrototype& channelPropertyPrototype();
