/*
 * Builds the table that describes a client's properties and returns the same constant instance to
 * every caller. A row consists of a name, an index, flags and a default, with the value type
 * chosen by the adder. The builder runs on the first call of the accessor, and the result is not
 * changed here afterwards.
 */
#include "common/variables/client_properties.h"

#include <cstdint>

namespace {
// Defaults are zero or empty except in two rows: client_encryption_ciphers starts with a cipher
// list and client_permission_hints with -1. On/off states such as client_away and client_is_talker
// are integers here, unlike the bool rows of the channel table, so code that reads them has to
// expect a number.
VariablesPrototype build() {
  VariablesPrototype table;
  // The count is the last index plus one: rows 0 to 66 make 67. Indices are written out by hand,
  // so a row inserted in the middle would mean renumbering all those after it, while a row added
  // at the end takes 67 and raises the count to 68. Rows 22 to 27, named "4" to "9", hold their
  // positions so that client_key_offset stays at 28. Flags of 0 do not mark a placeholder by
  // themselves: client_flag_talking and client_login_password have them too.
  table.reserve(67)
      .addString("client_unique_identifier", 0, 0x2, "")
      .addString("client_nickname", 1, 0x102, "")
      .addString("client_version", 2, 0x108, "")
      .addString("client_platform", 3, 0x108, "")
      .addUInt("client_flag_talking", 4, 0, 0u)
      .addUInt("client_input_muted", 5, 0x102, 0u)
      .addUInt("client_output_muted", 6, 0x102, 0u)
      .addUInt("client_outputonly_muted", 7, 0x102, 0u)
      .addUInt("client_input_hardware", 8, 0x102, 0u)
      .addUInt("client_output_hardware", 9, 0x102, 0u)
      .addUInt("client_input_deactivated", 10, 0, 0u)
      .addUInt64("client_idle_time", 11, 0x200, 0)
      .addString("client_default_channel", 12, 0x100, "")
      .addString("client_default_channel_password", 13, 0x300, "")
      .addString("client_server_password", 14, 0x300, "")
      .addString("client_meta_data", 15, 0x102, "")
      .addInt("client_is_muted", 16, 0, 0)
      .addInt("client_is_recording", 17, 0x2, 0)
      .addDouble("client_volume_modificator", 18, 0x200, 0.0)
      .addString("client_version_sign", 19, 0x110, "")
      .addString("client_security_hash", 20, 0x110, "")
      .addString("client_encryption_ciphers", 21, 0, "AES-256,AES-128")
      .addInt("4", 22, 0, 0)
      .addInt("5", 23, 0, 0)
      .addInt("6", 24, 0, 0)
      .addInt("7", 25, 0, 0)
      .addInt("8", 26, 0, 0)
      .addString("9", 27, 0, "")
      .addUInt64("client_key_offset", 28, 0x100, 0)
      .addUInt64("client_last_var_request", 29, 0x200, 0)
      .addString("client_login_name", 30, 0x8, "")
      .addString("client_login_password", 31, 0, "")
      .addUInt64("client_database_id", 32, 0x2, 0)
      .addUInt64("client_channel_group_id", 33, 0x2, 0)
      .addString("client_servergroups", 34, 0x2, "")
      .addUInt64("client_created", 35, 0x9, 0)
      .addUInt64("client_lastconnected", 36, 0x8, 0)
      .addUInt("client_totalconnections", 37, 0x8, 0u)
      .addUInt("client_away", 38, 0x102, 0u)
      .addString("client_away_message", 39, 0x102, "")
      .addUInt("client_type", 40, 0x2, 0u)
      .addString("client_flag_avatar", 41, 0x3, "")
      .addInt("client_talk_power", 42, 0x60, 0)
      .addUInt64("client_talk_request", 43, 0x2, 0)
      .addString("client_talk_request_msg", 44, 0x2, "")
      .addString("client_description", 45, 0x3, "")
      .addInt("client_is_talker", 46, 0x2, 0)
      .addUInt64("client_month_bytes_uploaded", 47, 0x8, 0)
      .addUInt64("client_month_bytes_downloaded", 48, 0x8, 0)
      .addUInt64("client_total_bytes_uploaded", 49, 0x8, 0)
      .addUInt64("client_total_bytes_downloaded", 50, 0x8, 0)
      .addUInt("client_is_priority_speaker", 51, 0x2, 0u)
      .addUInt("client_unread_messages", 52, 0x3, 0u)
      .addString("client_nickname_phonetic", 53, 0x102, "")
      .addInt("client_needed_serverquery_view_power", 54, 0x60, 0)
      .addString("client_default_token", 55, 0x100, "")
      .addUInt64("client_icon_id", 56, 0x2, 0)
      .addUInt("client_is_channel_commander", 57, 0x2, 0u)
      .addString("client_country", 58, 0x2, "")
      .addUInt64("client_channel_group_inherited_channel_id", 59, 0x2, 0)
      .addString("client_badges", 60, 0x102, "")
      .addString("client_mykorvalink_id", 61, 0x120, "")
      .addString("client_integrations", 62, 0x102, "")
      .addString("client_active_integrations_info", 63, 0x310, "")
      .addString("client_mykorvalink_avatar", 64, 0x120, "")
      .addString("client_signed_badges", 65, 0x120, "")
      .addInt("client_permission_hints", 66, 0, -1);
  return VariablesPrototype::moveConstruct(table);
}
}  // namespace

const VariablesPrototype& clientPropertyPrototype() {
  // A function-local static is initialised on the first call, under the language's own guard
  // against concurrent first calls, so callers need no lock and may keep the reference while the
  // process runs normally.
  static const VariablesPrototype prototype = build();
  return prototype;
}
