/*
 * Numbers the client properties and declares the accessor for the table that describes them. An
 * enumerator is the index under which a property is looked up, so the names here and the rows of
 * that table have to agree. Nothing in this header ties the two together at compile time: a
 * changed number still builds and then addresses another row.
 */
#pragma once
// The properties of one client, online or known to the database. Indices
// 22-27 (named "4"-"9") are placeholders with flags 0.
// Built on first use and read-only afterwards; safe to read from any thread.

#include <cstdint>

#include "common/variables/variables_prototype.h"

namespace client_prop {
// Unscoped with a fixed uint64_t base, so a name converts to an index argument without a cast. The
// values are written out, which keeps the later ones in place when a line is added or removed.
enum : uint64_t {
  client_unique_identifier = 0,
  client_nickname = 1,
  client_version = 2,
  client_platform = 3,
  client_flag_talking = 4,
  client_input_muted = 5,
  client_output_muted = 6,
  client_outputonly_muted = 7,
  client_input_hardware = 8,
  client_output_hardware = 9,
  client_input_deactivated = 10,
  client_idle_time = 11,
  client_default_channel = 12,
  client_default_channel_password = 13,
  client_server_password = 14,
  client_meta_data = 15,
  client_is_muted = 16,
  client_is_recording = 17,
  client_volume_modificator = 18,
  client_version_sign = 19,
  client_security_hash = 20,
  client_encryption_ciphers = 21,
  // Resumes at 28, so a loop over 0 to 66 meets six numbers that have no name here.
  client_key_offset = 28,
  client_last_var_request = 29,
  client_login_name = 30,
  client_login_password = 31,
  client_database_id = 32,
  client_channel_group_id = 33,
  client_servergroups = 34,
  client_created = 35,
  client_lastconnected = 36,
  client_totalconnections = 37,
  client_away = 38,
  client_away_message = 39,
  client_type = 40,
  client_flag_avatar = 41,
  client_talk_power = 42,
  client_talk_request = 43,
  client_talk_request_msg = 44,
  client_description = 45,
  client_is_talker = 46,
  client_month_bytes_uploaded = 47,
  client_month_bytes_downloaded = 48,
  client_total_bytes_uploaded = 49,
  client_total_bytes_downloaded = 50,
  client_is_priority_speaker = 51,
  client_unread_messages = 52,
  client_nickname_phonetic = 53,
  client_needed_serverquery_view_power = 54,
  client_default_token = 55,
  client_icon_id = 56,
  client_is_channel_commander = 57,
  client_country = 58,
  client_channel_group_inherited_channel_id = 59,
  client_badges = 60,
  client_mykorvalink_id = 61,
  client_integrations = 62,
  client_active_integrations_info = 63,
  client_mykorvalink_avatar = 64,
  client_signed_badges = 65,
  client_permission_hints = 66,
};
}  // namespace client_prop

const VariablesPrototype& clientPropertyPrototype();
