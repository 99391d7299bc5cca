/*
 * Builds the table that describes a channel's properties and hands out one shared, constant copy
 * of it. Each row gives a name, an index, flags and a default value, and the adder that is called
 * fixes the value's type. The table is filled once by a local builder and then reached only
 * through the accessor.
 */
#include "common/variables/channel_properties.h"

#include <cstdint>

namespace {
VariablesPrototype build() {
  VariablesPrototype table;
  // The indices run from 0 to 34 without a gap, hence 35, and each named row must agree with its
  // constant in channel_prop. The placeholder rows keep later ones in place: without 18 to 22,
  // channel_flag_maxclients_unlimited would not follow at 23.
  table.reserve(35)
      .addString("channel_name", 0, 0x3, "")
      .addString("channel_topic", 1, 0x3, "")
      .addString("channel_description", 2, 0x5, "")
      .addString("channel_password", 3, 0x11, "")
      .addUInt("channel_codec", 4, 0x3, 4u)
      .addUInt("channel_codec_quality", 5, 0x3, 5u)
      .addInt("channel_maxclients", 6, 0x3, -1)
      .addInt("channel_maxfamilyclients", 7, 0x3, -1)
      .addUInt64("channel_order", 8, 0x3, 0)
      .addBool("channel_flag_permanent", 9, 0x3, false)
      .addBool("channel_flag_semi_permanent", 10, 0x3, false)
      .addBool("channel_flag_default", 11, 0x3, false)
      .addBool("channel_flag_password", 12, 0x3, false)
      .addUInt("channel_codec_latency_factor", 13, 0x3, 1u)
      .addBool("channel_codec_is_unencrypted", 14, 0x3, true)
      .addString("channel_security_salt", 15, 0x11, "")
      .addInt("channel_delete_delay", 16, 0x2, 0)
      .addString("channel_unique_identifier", 17, 0x3, "")
      .addInt("3", 18, 0, 0)
      .addInt("4", 19, 0, 0)
      .addInt("5", 20, 0, 0)
      .addInt("6", 21, 0, 0)
      .addInt("7", 22, 0, 0)
      .addBool("channel_flag_maxclients_unlimited", 23, 0x3, true)
      .addBool("channel_flag_maxfamilyclients_unlimited", 24, 0x3, true)
      .addBool("channel_flag_maxfamilyclients_inherited", 25, 0x3, false)
      .addBool("channel_flag_are_subscribed", 26, 0x200, false)
      .addString("channel_filepath", 27, 0x1, "")
      .addInt("channel_needed_talk_power", 28, 0x2, 0)
      .addBool("channel_forced_silence", 29, 0x2, false)
      .addString("channel_name_phonetic", 30, 0x3, "")
      .addUInt64("channel_icon_id", 31, 0x2, 0)
      .addString("channel_banner_gfx_url", 32, 0x3, "")
      .addInt("channel_banner_mode", 33, 0x3, 0)
      .addInt("channel_permission_hints", 34, 0, -1);
  return VariablesPrototype::moveConstruct(table);
}
}  // namespace

const VariablesPrototype& channelPropertyPrototype() {
  // The language runs this initialisation once even when several threads make the first call
  // together; the others wait for it.
  static const VariablesPrototype prototype = build();
  return prototype;
}
