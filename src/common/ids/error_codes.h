#pragma once
// The shared error codes: group number in bits 8-15, index in bits 0-7.
// 0 is success. The texts travel to clients in the closing "error" line, so
// they are part of the protocol and kept exactly, irregularities included.

#include <cstdint>
#include <string>

enum ErrorCode : uint32_t {
  ERROR_ok = 0x0000,                                       // ok
  ERROR_undefined_error = 0x0001,                          // undefined error
  ERROR_not_implemented = 0x0002,                          // not implemented
  ERROR_ok_3 = 0x0003,                                     // ok
  ERROR_ok_4 = 0x0004,                                     // ok
  ERROR_out_of_memory = 0x0006,                            // out of memory
  ERROR_canceled = 0x0007,                                 // canceled
  ERROR_command_not_found = 0x0100,                        // command not found
  ERROR_unable_to_bind_network_port = 0x0101,              // unable to bind network port
  ERROR_no_network_port_available = 0x0102,                // no network port available
  ERROR_port_already_in_use = 0x0103,                      // port already in use
  ERROR_invalid_clientid = 0x0200,                         // invalid clientID
  ERROR_nickname_is_already_in_use = 0x0201,               // nickname is already in use
  ERROR_invalid_error_code = 0x0202,                       // invalid error code
  ERROR_max_clients_protocol_limit_reached = 0x0203,       // max clients protocol limit reached
  ERROR_invalid_client_type = 0x0204,                      // invalid client type
  ERROR_already_subscribed = 0x0205,                       // already subscribed
  ERROR_not_logged_in = 0x0206,                            // not logged in
  ERROR_could_not_validate_client_identity = 0x0207,       // could not validate client identity
  ERROR_invalid_loginname_or_password = 0x0208,            // invalid loginname or password
  ERROR_too_many_clones_already_connected = 0x0209,        // too many clones already connected
  ERROR_client_version_outdated_please_update = 0x020a,    // client version outdated, please update
  ERROR_client_is_online = 0x020b,                         // client is online
  ERROR_client_is_flooding = 0x020c,                       // client is flooding
  ERROR_client_is_modified = 0x020d,                       // client is modified
  ERROR_can_not_verify_client_at_this_moment = 0x020e,     // can not verify client at this moment
  ERROR_client_is_not_permitted_to_log_in = 0x020f,        // client is not permitted to log in
  ERROR_client_is_not_subscribed_to_the_channel = 0x0210,  // client is not subscribed to the channel
  ERROR_invalid_channelid = 0x0300,                        // invalid channelID
  ERROR_max_channels_protocol_limit_reached = 0x0301,      // max channels protocol limit reached
  ERROR_already_member_of_channel = 0x0302,                // already member of channel
  ERROR_channel_name_is_already_in_use = 0x0303,           // channel name is already in use
  ERROR_channel_not_empty = 0x0304,                        // channel not empty
  ERROR_can_not_delete_default_channel = 0x0305,           // can not delete default channel
  ERROR_default_channel_requires_permanent = 0x0306,       // default channel requires permanent
  ERROR_invalid_channel_flags = 0x0307,                    // invalid channel flags
  ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel =
      0x0308,                                             // permanent channel can not be child of non permanent channel
  ERROR_channel_maxclient_reached = 0x0309,               // channel maxclient reached
  ERROR_channel_maxfamily_reached = 0x030a,               // channel maxfamily reached
  ERROR_invalid_channel_order = 0x030b,                   // invalid channel order
  ERROR_channel_does_not_support_filetransfers = 0x030c,  // channel does not support filetransfers
  ERROR_invalid_channel_password = 0x030d,                // invalid channel password
  ERROR_channel_is_private_channel = 0x030e,              // channel is private channel
  ERROR_invalid_security_hash_supplied_by_client = 0x030f,  // invalid security hash supplied by client
  ERROR_invalid_serverid = 0x0400,                          // invalid serverID
  ERROR_server_is_running = 0x0401,                         // server is running
  ERROR_server_is_shutting_down = 0x0402,                   // server is shutting down
  ERROR_server_maxclient_reached = 0x0403,                  // server maxclient reached
  ERROR_invalid_server_password = 0x0404,                   // invalid server password
  ERROR_deployment_active = 0x0405,                         // deployment active
  ERROR_unable_to_stop_own_server_in_your_connection_class =
      0x0406,                                                      // unable to stop own server in your connection class
  ERROR_server_is_virtual = 0x0407,                                // server is virtual
  ERROR_server_wrong_machineid = 0x0408,                           // server wrong machineID
  ERROR_server_is_not_running = 0x0409,                            // server is not running
  ERROR_server_is_booting_up = 0x040a,                             // server is booting up
  ERROR_server_got_an_invalid_status_for_this_operation = 0x040b,  // server got an invalid status for this operation
  ERROR_server_modal_quit = 0x040c,                                // server modal quit
  ERROR_server_version_is_too_old_for_command = 0x040d,            // server version is too old for command
  ERROR_server_is_already_running_under_a_different_serverid =
      0x040e,  // server is already running under a different serverID
  ERROR_the_time_difference_between_server_and_client_is_too_large =
      0x040f,                                           // the time difference between server and client is too large
  ERROR_database_error = 0x0500,                        // database error
  ERROR_database_empty_result_set = 0x0501,             // database empty result set
  ERROR_database_duplicate_entry = 0x0502,              // database duplicate entry
  ERROR_database_no_modifications = 0x0503,             // database no modifications
  ERROR_database_invalid_constraint = 0x0504,           // database invalid constraint
  ERROR_database_reinvoke_command = 0x0505,             // database reinvoke command
  ERROR_invalid_quote = 0x0600,                         // invalid quote
  ERROR_invalid_parameter_count = 0x0601,               // invalid parameter count
  ERROR_invalid_parameter = 0x0602,                     // invalid parameter
  ERROR_parameter_not_found = 0x0603,                   // parameter not found
  ERROR_convert_error = 0x0604,                         // convert error
  ERROR_invalid_parameter_size = 0x0605,                // invalid parameter size
  ERROR_missing_required_parameter = 0x0606,            // missing required parameter
  ERROR_invalid_checksum = 0x0607,                      // invalid checksum
  ERROR_virtual_server_got_a_critical_error = 0x0700,   // virtual server got a critical error
  ERROR_connection_lost = 0x0701,                       // Connection lost
  ERROR_not_connected = 0x0702,                         // not connected
  ERROR_no_cached_connection_info = 0x0703,             // no cached connection info
  ERROR_currently_not_possible = 0x0704,                // currently not possible
  ERROR_failed_connection_initialization = 0x0705,      // failed connection initialization
  ERROR_could_not_resolve_hostname = 0x0706,            // could not resolve hostname
  ERROR_invalid_server_connection_handler_id = 0x0707,  // invalid server connection handler ID
  ERROR_could_not_initialize_input_manager = 0x0708,    // could not initialize Input Manager
  ERROR_client_library_not_initialized = 0x0709,        // client library not initialized
  ERROR_server_library_not_initialized = 0x070a,        // server library not initialized
  ERROR_too_many_whisper_targets = 0x070b,              // too many whisper targets
  ERROR_no_whisper_targets_found = 0x070c,              // no whisper targets found
  ERROR_trying_to_connect_to_a_server_with_an_unsupported_ip_protocol =
      0x070d,                                      // trying to connect to a server with an unsupported ip protocol
  ERROR_no_common_encryption_algorithms = 0x070e,  // no common encryption algorithms
  ERROR_invalid_file_name = 0x0800,                // invalid file name
  ERROR_invalid_file_permissions = 0x0801,         // invalid file permissions
  ERROR_file_already_exists = 0x0802,              // file already exists
  ERROR_file_not_found = 0x0803,                   // file not found
  ERROR_file_input_output_error = 0x0804,          // file input/output error
  ERROR_invalid_file_transfer_id = 0x0805,         // invalid file transfer ID
  ERROR_invalid_file_path = 0x0806,                // invalid file path
  ERROR_no_files_available = 0x0807,               // no files available
  ERROR_overwrite_excludes_resume = 0x0808,        // overwrite excludes resume
  ERROR_invalid_file_size = 0x0809,                // invalid file size
  ERROR_file_already_in_use = 0x080a,              // file already in use
  ERROR_could_not_open_file_transfer_connection = 0x080b,          // could not open file transfer connection
  ERROR_no_space_left_on_device_disk_full = 0x080c,                // no space left on device (disk full?)
  ERROR_file_exceeds_file_system_s_maximum_file_size = 0x080d,     // file exceeds file system's maximum file size
  ERROR_file_transfer_connection_timeout = 0x080e,                 // file transfer connection timeout
  ERROR_lost_file_transfer_connection = 0x080f,                    // lost file transfer connection
  ERROR_file_exceeds_supplied_file_size = 0x0810,                  // file exceeds supplied file size
  ERROR_file_transfer_complete = 0x0811,                           // file transfer complete
  ERROR_file_transfer_canceled = 0x0812,                           // file transfer canceled
  ERROR_file_transfer_interrupted = 0x0813,                        // file transfer interrupted
  ERROR_file_transfer_server_quota_exceeded = 0x0814,              // file transfer server quota exceeded
  ERROR_file_transfer_client_quota_exceeded = 0x0815,              // file transfer client quota exceeded
  ERROR_file_transfer_reset = 0x0816,                              // file transfer reset
  ERROR_file_transfer_limit_reached = 0x0817,                      // file transfer limit reached
  ERROR_file_transfer_storage_class_invalid = 0x0818,              // file transfer storage class invalid
  ERROR_preprocessor_disabled = 0x0900,                            // preprocessor disabled
  ERROR_internal_preprocessor = 0x0901,                            // internal preprocessor
  ERROR_internal_encoder = 0x0902,                                 // internal encoder
  ERROR_internal_playback = 0x0903,                                // internal playback
  ERROR_no_capture_device_available = 0x0904,                      // no capture device available
  ERROR_no_playback_device_available = 0x0905,                     // no playback device available
  ERROR_could_not_open_capture_device = 0x0906,                    // could not open capture device
  ERROR_could_not_open_playback_device = 0x0907,                   // could not open playback device
  ERROR_serverconnectionhandler_has_a_device_registered = 0x0908,  // ServerConnectionHandler has a device registered
  ERROR_invalid_capture_device = 0x0909,                           // invalid capture device
  ERROR_invalid_playback_device = 0x090a,                          // invalid playback device
  ERROR_invalid_wave_file = 0x090b,                                // invalid wave file
  ERROR_wave_file_type_not_supported = 0x090c,                     // wave file type not supported
  ERROR_could_not_open_wave_file = 0x090d,                         // could not open wave file
  ERROR_internal_capture = 0x090e,                                 // internal capture
  ERROR_device_still_in_use = 0x090f,                              // device still in use
  ERROR_device_already_registered = 0x0910,                        // device already registered
  ERROR_device_not_registered_known = 0x0911,                      // device not registered/known
  ERROR_unsupported_frequency = 0x0912,                            // unsupported frequency
  ERROR_invalid_channel_count = 0x0913,                            // invalid channel count
  ERROR_read_error_in_wave = 0x0914,                               // read error in wave
  ERROR_sound_need_more_data = 0x0915,                             // sound need more data
  ERROR_sound_device_was_busy = 0x0916,                            // sound device was busy
  ERROR_there_is_no_sound_data_for_this_period = 0x0917,           // there is no sound data for this period
  ERROR_channelmask_set_bits_count_speakers_is_not_the_same_as_channel_count =
      0x0918,                            // Channelmask set bits count (speakers) is not the same as channel (count)
  ERROR_invalid_group_id = 0x0a00,       // invalid group ID
  ERROR_duplicate_entry = 0x0a01,        // duplicate entry
  ERROR_invalid_permission_id = 0x0a02,  // invalid permission ID
  ERROR_empty_result_set = 0x0a03,       // empty result set
  ERROR_access_to_default_group_is_forbidden = 0x0a04,  // access to default group is forbidden
  ERROR_invalid_size = 0x0a05,                          // invalid size
  ERROR_invalid_value = 0x0a06,                         // invalid value
  ERROR_group_is_not_empty = 0x0a07,                    // group is not empty
  ERROR_insufficient_client_permissions = 0x0a08,       // insufficient client permissions
  ERROR_insufficient_group_modify_power = 0x0a09,       // insufficient group modify power
  ERROR_insufficient_permission_modify_power = 0x0a0a,  // insufficient permission modify power
  ERROR_template_group_is_currently_used = 0x0a0b,      // template group is currently used
  ERROR_permission_error = 0x0a0c,                      // permission error
  ERROR_permission_used_by_integration = 0x0a0d,        // permission used by integration
  ERROR_invalid_message_id = 0x0c00,                    // invalid message id
  ERROR_invalid_ban_id = 0x0d00,                        // invalid ban id
  ERROR_connection_failed_you_are_banned = 0x0d01,      // connection failed, you are banned
  ERROR_rename_failed_new_name_is_banned = 0x0d02,      // rename failed, new name is banned
  ERROR_flood_ban = 0x0d03,                             // flood ban
  ERROR_unable_to_initialize_tts = 0x0e00,              // unable to initialize tts
  ERROR_invalid_privilege_key = 0x0f00,                 // invalid privilege key
  ERROR_unknown_error_code = 0x1000,                    // unknown error code
  ERROR_mykorvalink_id_is_invalid = 0x1200,             // myKorvalink ID is invalid
  ERROR_integration_is_invalid = 0x1201,                // integration is invalid
  ERROR_rng_fail = 0x1300,                              // rng fail
  ERROR_signature_invalid = 0x1301,                     // signature invalid
  ERROR_invalid_key = 0x1302,                           // invalid key
  ERROR_unable_to_create_valid_key = 0x1303,            // unable to create valid key
  ERROR_out_of_memory_1304 = 0x1304,                    // out of memory
  ERROR_certificate_already_exists = 0x1305,            // certificate already exists
  ERROR_certificate_read_beyond_eof = 0x1306,           // certificate read beyond eof
  ERROR_certificate_write_beyond_eof = 0x1307,          // certificate write beyond eof
  ERROR_certificate_invalid_version = 0x1308,           // certificate invalid version
  ERROR_certificate_invalid = 0x1309,                   // certificate invalid
  ERROR_certificate_invalid_date = 0x130a,              // certificate invalid date
  ERROR_certificate_unauthorized = 0x130b,              // certificate unauthorized
  ERROR_certificate_invalid_type = 0x130c,              // certificate invalid type
  ERROR_certificate_address_does_not_match = 0x130d,    // certificate address does not match
  ERROR_certificate_not_valid_yet = 0x130e,             // certificate not valid yet
  ERROR_certificate_expired = 0x130f,                   // certificate expired
  ERROR_certificate_index_out_of_range = 0x1310,        // certificate index out of range
  ERROR_certifcate_invalid_size = 0x1311,               // certifcate invalid size
  ERROR_out_of_scope = 0x1400,                          // out of scope
  ERROR_crypto_error = 0x1401,                          // crypto error
  ERROR_invalid_apikey = 0x1402,                        // invalid apikey
  ERROR_invalid_apikey_id = 0x1403,                     // invalid apikey id
  ERROR_missing_apikey = 0x1404,                        // missing apikey
};

// Message text of a code; "unknown error code" for anything not listed.
// Never null; points into a constant table (no allocation).
const char* getErrorMessageText(uint32_t code);
std::string getErrorMessage(uint32_t code);
