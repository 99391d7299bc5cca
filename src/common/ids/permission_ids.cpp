#include "common/ids/permission_ids.h"

#include <iterator>
#include <map>

#include "common/ids/error_codes.h"

namespace {

constexpr uint32_t kPermissionCount = 248;
constexpr uint32_t kGrantBit = 0x8000;

// Base permissions, indexed by id - 1.
constexpr const char* kBaseNames[kPermissionCount] = {
    "b_serverinstance_help_view",                                // 1
    "b_serverinstance_info_view",                                // 2
    "b_serverinstance_virtualserver_list",                       // 3
    "b_serverinstance_binding_list",                             // 4
    "b_serverinstance_permission_list",                          // 5
    "b_serverinstance_permission_find",                          // 6
    "b_virtualserver_create",                                    // 7
    "b_virtualserver_delete",                                    // 8
    "b_virtualserver_start_any",                                 // 9
    "b_virtualserver_stop_any",                                  // 10
    "b_virtualserver_change_machine_id",                         // 11
    "b_virtualserver_change_template",                           // 12
    "b_serverquery_login",                                       // 13
    "b_serverquery_login_create",                                // 14
    "b_serverquery_login_delete",                                // 15
    "b_serverquery_login_list",                                  // 16
    "b_serverinstance_textmessage_send",                         // 17
    "b_serverinstance_log_view",                                 // 18
    "b_serverinstance_log_add",                                  // 19
    "b_serverinstance_stop",                                     // 20
    "b_serverinstance_modify_settings",                          // 21
    "b_serverinstance_modify_querygroup",                        // 22
    "b_serverinstance_modify_templates",                         // 23
    "b_virtualserver_select",                                    // 24
    "b_virtualserver_info_view",                                 // 25
    "b_virtualserver_connectioninfo_view",                       // 26
    "b_virtualserver_channel_list",                              // 27
    "b_virtualserver_channel_search",                            // 28
    "b_virtualserver_client_list",                               // 29
    "b_virtualserver_client_search",                             // 30
    "b_virtualserver_client_dblist",                             // 31
    "b_virtualserver_client_dbsearch",                           // 32
    "b_virtualserver_client_dbinfo",                             // 33
    "b_virtualserver_permission_find",                           // 34
    "b_virtualserver_custom_search",                             // 35
    "b_virtualserver_start",                                     // 36
    "b_virtualserver_stop",                                      // 37
    "b_virtualserver_token_list",                                // 38
    "b_virtualserver_token_add",                                 // 39
    "b_virtualserver_token_use",                                 // 40
    "b_virtualserver_token_delete",                              // 41
    "b_virtualserver_apikey_add",                                // 42
    "b_virtualserver_apikey_manage",                             // 43
    "b_virtualserver_log_view",                                  // 44
    "b_virtualserver_log_add",                                   // 45
    "b_virtualserver_join_ignore_password",                      // 46
    "b_virtualserver_notify_register",                           // 47
    "b_virtualserver_notify_unregister",                         // 48
    "b_virtualserver_snapshot_create",                           // 49
    "b_virtualserver_snapshot_deploy",                           // 50
    "b_virtualserver_permission_reset",                          // 51
    "b_virtualserver_modify_name",                               // 52
    "b_virtualserver_modify_welcomemessage",                     // 53
    "b_virtualserver_modify_maxclients",                         // 54
    "b_virtualserver_modify_reserved_slots",                     // 55
    "b_virtualserver_modify_password",                           // 56
    "b_virtualserver_modify_default_servergroup",                // 57
    "b_virtualserver_modify_default_channelgroup",               // 58
    "b_virtualserver_modify_default_channeladmingroup",          // 59
    "b_virtualserver_modify_channel_forced_silence",             // 60
    "b_virtualserver_modify_complain",                           // 61
    "b_virtualserver_modify_antiflood",                          // 62
    "b_virtualserver_modify_ft_settings",                        // 63
    "b_virtualserver_modify_ft_quotas",                          // 64
    "b_virtualserver_modify_hostmessage",                        // 65
    "b_virtualserver_modify_hostbanner",                         // 66
    "b_virtualserver_modify_hostbutton",                         // 67
    "b_virtualserver_modify_port",                               // 68
    "b_virtualserver_modify_autostart",                          // 69
    "b_virtualserver_modify_needed_identity_security_level",     // 70
    "b_virtualserver_modify_priority_speaker_dimm_modificator",  // 71
    "b_virtualserver_modify_log_settings",                       // 72
    "b_virtualserver_modify_min_client_version",                 // 73
    "b_virtualserver_modify_icon_id",                            // 74
    "b_virtualserver_modify_weblist",                            // 75
    "b_virtualserver_modify_codec_encryption_mode",              // 76
    "b_virtualserver_modify_temporary_passwords",                // 77
    "b_virtualserver_modify_temporary_passwords_own",            // 78
    "b_virtualserver_modify_channel_temp_delete_delay_default",  // 79
    "b_virtualserver_modify_nickname",                           // 80
    "b_virtualserver_modify_integrations",                       // 81
    "i_channel_min_depth",                                       // 82
    "i_channel_max_depth",                                       // 83
    "b_channel_group_inheritance_end",                           // 84
    "i_channel_permission_modify_power",                         // 85
    "i_channel_needed_permission_modify_power",                  // 86
    "b_channel_info_view",                                       // 87
    "b_channel_create_child",                                    // 88
    "b_channel_create_permanent",                                // 89
    "b_channel_create_semi_permanent",                           // 90
    "b_channel_create_temporary",                                // 91
    "b_channel_create_with_topic",                               // 92
    "b_channel_create_with_description",                         // 93
    "b_channel_create_with_password",                            // 94
    "b_channel_create_with_banner",                              // 95
    "b_channel_create_modify_with_codec_opusvoice",              // 96
    "b_channel_create_modify_with_codec_opusmusic",              // 97
    "i_channel_create_modify_with_codec_maxquality",             // 98
    "i_channel_create_modify_with_codec_latency_factor_min",     // 99
    "b_channel_create_with_maxclients",                          // 100
    "b_channel_create_with_maxfamilyclients",                    // 101
    "b_channel_create_with_sortorder",                           // 102
    "b_channel_create_with_default",                             // 103
    "b_channel_create_with_needed_talk_power",                   // 104
    "b_channel_create_modify_with_force_password",               // 105
    "i_channel_create_modify_with_temp_delete_delay",            // 106
    "b_channel_modify_parent",                                   // 107
    "b_channel_modify_make_default",                             // 108
    "b_channel_modify_make_permanent",                           // 109
    "b_channel_modify_make_semi_permanent",                      // 110
    "b_channel_modify_make_temporary",                           // 111
    "b_channel_modify_name",                                     // 112
    "b_channel_modify_topic",                                    // 113
    "b_channel_modify_description",                              // 114
    "b_channel_modify_password",                                 // 115
    "b_channel_modify_banner",                                   // 116
    "b_channel_modify_codec",                                    // 117
    "b_channel_modify_codec_quality",                            // 118
    "b_channel_modify_codec_latency_factor",                     // 119
    "b_channel_modify_maxclients",                               // 120
    "b_channel_modify_maxfamilyclients",                         // 121
    "b_channel_modify_sortorder",                                // 122
    "b_channel_modify_needed_talk_power",                        // 123
    "i_channel_modify_power",                                    // 124
    "i_channel_needed_modify_power",                             // 125
    "b_channel_modify_make_codec_encrypted",                     // 126
    "b_channel_modify_temp_delete_delay",                        // 127
    "b_channel_delete_permanent",                                // 128
    "b_channel_delete_semi_permanent",                           // 129
    "b_channel_delete_temporary",                                // 130
    "b_channel_delete_flag_force",                               // 131
    "i_channel_delete_power",                                    // 132
    "i_channel_needed_delete_power",                             // 133
    "b_channel_join_permanent",                                  // 134
    "b_channel_join_semi_permanent",                             // 135
    "b_channel_join_temporary",                                  // 136
    "b_channel_join_ignore_password",                            // 137
    "b_channel_join_ignore_maxclients",                          // 138
    "i_channel_join_power",                                      // 139
    "i_channel_needed_join_power",                               // 140
    "i_channel_subscribe_power",                                 // 141
    "i_channel_needed_subscribe_power",                          // 142
    "i_channel_description_view_power",                          // 143
    "i_channel_needed_description_view_power",                   // 144
    "i_icon_id",                                                 // 145
    "i_max_icon_filesize",                                       // 146
    "b_icon_manage",                                             // 147
    "b_group_is_permanent",                                      // 148
    "i_group_auto_update_type",                                  // 149
    "i_group_auto_update_max_value",                             // 150
    "i_group_sort_id",                                           // 151
    "i_group_show_name_in_tree",                                 // 152
    "b_virtualserver_servergroup_list",                          // 153
    "b_virtualserver_servergroup_permission_list",               // 154
    "b_virtualserver_servergroup_client_list",                   // 155
    "b_virtualserver_channelgroup_list",                         // 156
    "b_virtualserver_channelgroup_permission_list",              // 157
    "b_virtualserver_channelgroup_client_list",                  // 158
    "b_virtualserver_client_permission_list",                    // 159
    "b_virtualserver_channel_permission_list",                   // 160
    "b_virtualserver_channelclient_permission_list",             // 161
    "b_virtualserver_servergroup_create",                        // 162
    "b_virtualserver_channelgroup_create",                       // 163
    "i_group_modify_power",                                      // 164
    "i_group_needed_modify_power",                               // 165
    "i_group_member_add_power",                                  // 166
    "i_group_needed_member_add_power",                           // 167
    "i_group_member_remove_power",                               // 168
    "i_group_needed_member_remove_power",                        // 169
    "i_permission_modify_power",                                 // 170
    "b_permission_modify_power_ignore",                          // 171
    "b_virtualserver_servergroup_delete",                        // 172
    "b_virtualserver_channelgroup_delete",                       // 173
    "i_client_permission_modify_power",                          // 174
    "i_client_needed_permission_modify_power",                   // 175
    "i_client_max_clones_uid",                                   // 176
    "i_client_max_idletime",                                     // 177
    "i_client_max_avatar_filesize",                              // 178
    "i_client_max_channel_subscriptions",                        // 179
    "b_client_is_priority_speaker",                              // 180
    "b_client_skip_channelgroup_permissions",                    // 181
    "b_client_force_push_to_talk",                               // 182
    "b_client_ignore_bans",                                      // 183
    "b_client_ignore_antiflood",                                 // 184
    "b_client_use_reserved_slot",                                // 185
    "b_client_use_channel_commander",                            // 186
    "b_client_request_talker",                                   // 187
    "b_client_avatar_delete_other",                              // 188
    "b_client_is_sticky",                                        // 189
    "b_client_ignore_sticky",                                    // 190
    "b_client_info_view",                                        // 191
    "b_client_permissionoverview_view",                          // 192
    "b_client_permissionoverview_own",                           // 193
    "b_client_remoteaddress_view",                               // 194
    "i_client_serverquery_view_power",                           // 195
    "i_client_needed_serverquery_view_power",                    // 196
    "b_client_custom_info_view",                                 // 197
    "i_client_kick_from_server_power",                           // 198
    "i_client_needed_kick_from_server_power",                    // 199
    "i_client_kick_from_channel_power",                          // 200
    "i_client_needed_kick_from_channel_power",                   // 201
    "i_client_ban_power",                                        // 202
    "i_client_needed_ban_power",                                 // 203
    "i_client_move_power",                                       // 204
    "i_client_needed_move_power",                                // 205
    "i_client_complain_power",                                   // 206
    "i_client_needed_complain_power",                            // 207
    "b_client_complain_list",                                    // 208
    "b_client_complain_delete_own",                              // 209
    "b_client_complain_delete",                                  // 210
    "b_client_ban_list",                                         // 211
    "b_client_ban_create",                                       // 212
    "b_client_ban_delete_own",                                   // 213
    "b_client_ban_delete",                                       // 214
    "i_client_ban_max_bantime",                                  // 215
    "i_client_private_textmessage_power",                        // 216
    "i_client_needed_private_textmessage_power",                 // 217
    "b_client_server_textmessage_send",                          // 218
    "b_client_channel_textmessage_send",                         // 219
    "b_client_offline_textmessage_send",                         // 220
    "i_client_talk_power",                                       // 221
    "i_client_needed_talk_power",                                // 222
    "i_client_poke_power",                                       // 223
    "i_client_needed_poke_power",                                // 224
    "b_client_set_flag_talker",                                  // 225
    "i_client_whisper_power",                                    // 226
    "i_client_needed_whisper_power",                             // 227
    "b_client_modify_description",                               // 228
    "b_client_modify_own_description",                           // 229
    "b_client_modify_dbproperties",                              // 230
    "b_client_delete_dbproperties",                              // 231
    "b_client_create_modify_serverquery_login",                  // 232
    "b_ft_ignore_password",                                      // 233
    "b_ft_transfer_list",                                        // 234
    "i_ft_file_upload_power",                                    // 235
    "i_ft_needed_file_upload_power",                             // 236
    "i_ft_file_download_power",                                  // 237
    "i_ft_needed_file_download_power",                           // 238
    "i_ft_file_delete_power",                                    // 239
    "i_ft_needed_file_delete_power",                             // 240
    "i_ft_file_rename_power",                                    // 241
    "i_ft_needed_file_rename_power",                             // 242
    "i_ft_file_browse_power",                                    // 243
    "i_ft_needed_file_browse_power",                             // 244
    "i_ft_directory_create_power",                               // 245
    "i_ft_needed_directory_create_power",                        // 246
    "i_ft_quota_mb_download_per_client",                         // 247
    "i_ft_quota_mb_upload_per_client",                           // 248
};

// Grant permissions, indexed by (id & ~0x8000) - 1. Stored whole so a name
// lookup never builds strings.
constexpr const char* kGrantNames[kPermissionCount] = {
    "i_needed_modify_power_serverinstance_help_view",                                // 0x8001
    "i_needed_modify_power_serverinstance_info_view",                                // 0x8002
    "i_needed_modify_power_serverinstance_virtualserver_list",                       // 0x8003
    "i_needed_modify_power_serverinstance_binding_list",                             // 0x8004
    "i_needed_modify_power_serverinstance_permission_list",                          // 0x8005
    "i_needed_modify_power_serverinstance_permission_find",                          // 0x8006
    "i_needed_modify_power_virtualserver_create",                                    // 0x8007
    "i_needed_modify_power_virtualserver_delete",                                    // 0x8008
    "i_needed_modify_power_virtualserver_start_any",                                 // 0x8009
    "i_needed_modify_power_virtualserver_stop_any",                                  // 0x800a
    "i_needed_modify_power_virtualserver_change_machine_id",                         // 0x800b
    "i_needed_modify_power_virtualserver_change_template",                           // 0x800c
    "i_needed_modify_power_serverquery_login",                                       // 0x800d
    "i_needed_modify_power_serverquery_login_create",                                // 0x800e
    "i_needed_modify_power_serverquery_login_delete",                                // 0x800f
    "i_needed_modify_power_serverquery_login_list",                                  // 0x8010
    "i_needed_modify_power_serverinstance_textmessage_send",                         // 0x8011
    "i_needed_modify_power_serverinstance_log_view",                                 // 0x8012
    "i_needed_modify_power_serverinstance_log_add",                                  // 0x8013
    "i_needed_modify_power_serverinstance_stop",                                     // 0x8014
    "i_needed_modify_power_serverinstance_modify_settings",                          // 0x8015
    "i_needed_modify_power_serverinstance_modify_querygroup",                        // 0x8016
    "i_needed_modify_power_serverinstance_modify_templates",                         // 0x8017
    "i_needed_modify_power_virtualserver_select",                                    // 0x8018
    "i_needed_modify_power_virtualserver_info_view",                                 // 0x8019
    "i_needed_modify_power_virtualserver_connectioninfo_view",                       // 0x801a
    "i_needed_modify_power_virtualserver_channel_list",                              // 0x801b
    "i_needed_modify_power_virtualserver_channel_search",                            // 0x801c
    "i_needed_modify_power_virtualserver_client_list",                               // 0x801d
    "i_needed_modify_power_virtualserver_client_search",                             // 0x801e
    "i_needed_modify_power_virtualserver_client_dblist",                             // 0x801f
    "i_needed_modify_power_virtualserver_client_dbsearch",                           // 0x8020
    "i_needed_modify_power_virtualserver_client_dbinfo",                             // 0x8021
    "i_needed_modify_power_virtualserver_permission_find",                           // 0x8022
    "i_needed_modify_power_virtualserver_custom_search",                             // 0x8023
    "i_needed_modify_power_virtualserver_start",                                     // 0x8024
    "i_needed_modify_power_virtualserver_stop",                                      // 0x8025
    "i_needed_modify_power_virtualserver_token_list",                                // 0x8026
    "i_needed_modify_power_virtualserver_token_add",                                 // 0x8027
    "i_needed_modify_power_virtualserver_token_use",                                 // 0x8028
    "i_needed_modify_power_virtualserver_token_delete",                              // 0x8029
    "i_needed_modify_power_virtualserver_apikey_add",                                // 0x802a
    "i_needed_modify_power_virtualserver_apikey_manage",                             // 0x802b
    "i_needed_modify_power_virtualserver_log_view",                                  // 0x802c
    "i_needed_modify_power_virtualserver_log_add",                                   // 0x802d
    "i_needed_modify_power_virtualserver_join_ignore_password",                      // 0x802e
    "i_needed_modify_power_virtualserver_notify_register",                           // 0x802f
    "i_needed_modify_power_virtualserver_notify_unregister",                         // 0x8030
    "i_needed_modify_power_virtualserver_snapshot_create",                           // 0x8031
    "i_needed_modify_power_virtualserver_snapshot_deploy",                           // 0x8032
    "i_needed_modify_power_virtualserver_permission_reset",                          // 0x8033
    "i_needed_modify_power_virtualserver_modify_name",                               // 0x8034
    "i_needed_modify_power_virtualserver_modify_welcomemessage",                     // 0x8035
    "i_needed_modify_power_virtualserver_modify_maxclients",                         // 0x8036
    "i_needed_modify_power_virtualserver_modify_reserved_slots",                     // 0x8037
    "i_needed_modify_power_virtualserver_modify_password",                           // 0x8038
    "i_needed_modify_power_virtualserver_modify_default_servergroup",                // 0x8039
    "i_needed_modify_power_virtualserver_modify_default_channelgroup",               // 0x803a
    "i_needed_modify_power_virtualserver_modify_default_channeladmingroup",          // 0x803b
    "i_needed_modify_power_virtualserver_modify_channel_forced_silence",             // 0x803c
    "i_needed_modify_power_virtualserver_modify_complain",                           // 0x803d
    "i_needed_modify_power_virtualserver_modify_antiflood",                          // 0x803e
    "i_needed_modify_power_virtualserver_modify_ft_settings",                        // 0x803f
    "i_needed_modify_power_virtualserver_modify_ft_quotas",                          // 0x8040
    "i_needed_modify_power_virtualserver_modify_hostmessage",                        // 0x8041
    "i_needed_modify_power_virtualserver_modify_hostbanner",                         // 0x8042
    "i_needed_modify_power_virtualserver_modify_hostbutton",                         // 0x8043
    "i_needed_modify_power_virtualserver_modify_port",                               // 0x8044
    "i_needed_modify_power_virtualserver_modify_autostart",                          // 0x8045
    "i_needed_modify_power_virtualserver_modify_needed_identity_security_level",     // 0x8046
    "i_needed_modify_power_virtualserver_modify_priority_speaker_dimm_modificator",  // 0x8047
    "i_needed_modify_power_virtualserver_modify_log_settings",                       // 0x8048
    "i_needed_modify_power_virtualserver_modify_min_client_version",                 // 0x8049
    "i_needed_modify_power_virtualserver_modify_icon_id",                            // 0x804a
    "i_needed_modify_power_virtualserver_modify_weblist",                            // 0x804b
    "i_needed_modify_power_virtualserver_modify_codec_encryption_mode",              // 0x804c
    "i_needed_modify_power_virtualserver_modify_temporary_passwords",                // 0x804d
    "i_needed_modify_power_virtualserver_modify_temporary_passwords_own",            // 0x804e
    "i_needed_modify_power_virtualserver_modify_channel_temp_delete_delay_default",  // 0x804f
    "i_needed_modify_power_virtualserver_modify_nickname",                           // 0x8050
    "i_needed_modify_power_virtualserver_modify_integrations",                       // 0x8051
    "i_needed_modify_power_channel_min_depth",                                       // 0x8052
    "i_needed_modify_power_channel_max_depth",                                       // 0x8053
    "i_needed_modify_power_channel_group_inheritance_end",                           // 0x8054
    "i_needed_modify_power_channel_permission_modify_power",                         // 0x8055
    "i_needed_modify_power_channel_needed_permission_modify_power",                  // 0x8056
    "i_needed_modify_power_channel_info_view",                                       // 0x8057
    "i_needed_modify_power_channel_create_child",                                    // 0x8058
    "i_needed_modify_power_channel_create_permanent",                                // 0x8059
    "i_needed_modify_power_channel_create_semi_permanent",                           // 0x805a
    "i_needed_modify_power_channel_create_temporary",                                // 0x805b
    "i_needed_modify_power_channel_create_with_topic",                               // 0x805c
    "i_needed_modify_power_channel_create_with_description",                         // 0x805d
    "i_needed_modify_power_channel_create_with_password",                            // 0x805e
    "i_needed_modify_power_channel_create_with_banner",                              // 0x805f
    "i_needed_modify_power_channel_create_modify_with_codec_opusvoice",              // 0x8060
    "i_needed_modify_power_channel_create_modify_with_codec_opusmusic",              // 0x8061
    "i_needed_modify_power_channel_create_modify_with_codec_maxquality",             // 0x8062
    "i_needed_modify_power_channel_create_modify_with_codec_latency_factor_min",     // 0x8063
    "i_needed_modify_power_channel_create_with_maxclients",                          // 0x8064
    "i_needed_modify_power_channel_create_with_maxfamilyclients",                    // 0x8065
    "i_needed_modify_power_channel_create_with_sortorder",                           // 0x8066
    "i_needed_modify_power_channel_create_with_default",                             // 0x8067
    "i_needed_modify_power_channel_create_with_needed_talk_power",                   // 0x8068
    "i_needed_modify_power_channel_create_modify_with_force_password",               // 0x8069
    "i_needed_modify_power_channel_create_modify_with_temp_delete_delay",            // 0x806a
    "i_needed_modify_power_channel_modify_parent",                                   // 0x806b
    "i_needed_modify_power_channel_modify_make_default",                             // 0x806c
    "i_needed_modify_power_channel_modify_make_permanent",                           // 0x806d
    "i_needed_modify_power_channel_modify_make_semi_permanent",                      // 0x806e
    "i_needed_modify_power_channel_modify_make_temporary",                           // 0x806f
    "i_needed_modify_power_channel_modify_name",                                     // 0x8070
    "i_needed_modify_power_channel_modify_topic",                                    // 0x8071
    "i_needed_modify_power_channel_modify_description",                              // 0x8072
    "i_needed_modify_power_channel_modify_password",                                 // 0x8073
    "i_needed_modify_power_channel_modify_banner",                                   // 0x8074
    "i_needed_modify_power_channel_modify_codec",                                    // 0x8075
    "i_needed_modify_power_channel_modify_codec_quality",                            // 0x8076
    "i_needed_modify_power_channel_modify_codec_latency_factor",                     // 0x8077
    "i_needed_modify_power_channel_modify_maxclients",                               // 0x8078
    "i_needed_modify_power_channel_modify_maxfamilyclients",                         // 0x8079
    "i_needed_modify_power_channel_modify_sortorder",                                // 0x807a
    "i_needed_modify_power_channel_modify_needed_talk_power",                        // 0x807b
    "i_needed_modify_power_channel_modify_power",                                    // 0x807c
    "i_needed_modify_power_channel_needed_modify_power",                             // 0x807d
    "i_needed_modify_power_channel_modify_make_codec_encrypted",                     // 0x807e
    "i_needed_modify_power_channel_modify_temp_delete_delay",                        // 0x807f
    "i_needed_modify_power_channel_delete_permanent",                                // 0x8080
    "i_needed_modify_power_channel_delete_semi_permanent",                           // 0x8081
    "i_needed_modify_power_channel_delete_temporary",                                // 0x8082
    "i_needed_modify_power_channel_delete_flag_force",                               // 0x8083
    "i_needed_modify_power_channel_delete_power",                                    // 0x8084
    "i_needed_modify_power_channel_needed_delete_power",                             // 0x8085
    "i_needed_modify_power_channel_join_permanent",                                  // 0x8086
    "i_needed_modify_power_channel_join_semi_permanent",                             // 0x8087
    "i_needed_modify_power_channel_join_temporary",                                  // 0x8088
    "i_needed_modify_power_channel_join_ignore_password",                            // 0x8089
    "i_needed_modify_power_channel_join_ignore_maxclients",                          // 0x808a
    "i_needed_modify_power_channel_join_power",                                      // 0x808b
    "i_needed_modify_power_channel_needed_join_power",                               // 0x808c
    "i_needed_modify_power_channel_subscribe_power",                                 // 0x808d
    "i_needed_modify_power_channel_needed_subscribe_power",                          // 0x808e
    "i_needed_modify_power_channel_description_view_power",                          // 0x808f
    "i_needed_modify_power_channel_needed_description_view_power",                   // 0x8090
    "i_needed_modify_power_icon_id",                                                 // 0x8091
    "i_needed_modify_power_max_icon_filesize",                                       // 0x8092
    "i_needed_modify_power_icon_manage",                                             // 0x8093
    "i_needed_modify_power_group_is_permanent",                                      // 0x8094
    "i_needed_modify_power_group_auto_update_type",                                  // 0x8095
    "i_needed_modify_power_group_auto_update_max_value",                             // 0x8096
    "i_needed_modify_power_group_sort_id",                                           // 0x8097
    "i_needed_modify_power_group_show_name_in_tree",                                 // 0x8098
    "i_needed_modify_power_virtualserver_servergroup_list",                          // 0x8099
    "i_needed_modify_power_virtualserver_servergroup_permission_list",               // 0x809a
    "i_needed_modify_power_virtualserver_servergroup_client_list",                   // 0x809b
    "i_needed_modify_power_virtualserver_channelgroup_list",                         // 0x809c
    "i_needed_modify_power_virtualserver_channelgroup_permission_list",              // 0x809d
    "i_needed_modify_power_virtualserver_channelgroup_client_list",                  // 0x809e
    "i_needed_modify_power_virtualserver_client_permission_list",                    // 0x809f
    "i_needed_modify_power_virtualserver_channel_permission_list",                   // 0x80a0
    "i_needed_modify_power_virtualserver_channelclient_permission_list",             // 0x80a1
    "i_needed_modify_power_virtualserver_servergroup_create",                        // 0x80a2
    "i_needed_modify_power_virtualserver_channelgroup_create",                       // 0x80a3
    "i_needed_modify_power_group_modify_power",                                      // 0x80a4
    "i_needed_modify_power_group_needed_modify_power",                               // 0x80a5
    "i_needed_modify_power_group_member_add_power",                                  // 0x80a6
    "i_needed_modify_power_group_needed_member_add_power",                           // 0x80a7
    "i_needed_modify_power_group_member_remove_power",                               // 0x80a8
    "i_needed_modify_power_group_needed_member_remove_power",                        // 0x80a9
    "i_needed_modify_power_permission_modify_power",                                 // 0x80aa
    "i_needed_modify_power_permission_modify_power_ignore",                          // 0x80ab
    "i_needed_modify_power_virtualserver_servergroup_delete",                        // 0x80ac
    "i_needed_modify_power_virtualserver_channelgroup_delete",                       // 0x80ad
    "i_needed_modify_power_client_permission_modify_power",                          // 0x80ae
    "i_needed_modify_power_client_needed_permission_modify_power",                   // 0x80af
    "i_needed_modify_power_client_max_clones_uid",                                   // 0x80b0
    "i_needed_modify_power_client_max_idletime",                                     // 0x80b1
    "i_needed_modify_power_client_max_avatar_filesize",                              // 0x80b2
    "i_needed_modify_power_client_max_channel_subscriptions",                        // 0x80b3
    "i_needed_modify_power_client_is_priority_speaker",                              // 0x80b4
    "i_needed_modify_power_client_skip_channelgroup_permissions",                    // 0x80b5
    "i_needed_modify_power_client_force_push_to_talk",                               // 0x80b6
    "i_needed_modify_power_client_ignore_bans",                                      // 0x80b7
    "i_needed_modify_power_client_ignore_antiflood",                                 // 0x80b8
    "i_needed_modify_power_client_use_reserved_slot",                                // 0x80b9
    "i_needed_modify_power_client_use_channel_commander",                            // 0x80ba
    "i_needed_modify_power_client_request_talker",                                   // 0x80bb
    "i_needed_modify_power_client_avatar_delete_other",                              // 0x80bc
    "i_needed_modify_power_client_is_sticky",                                        // 0x80bd
    "i_needed_modify_power_client_ignore_sticky",                                    // 0x80be
    "i_needed_modify_power_client_info_view",                                        // 0x80bf
    "i_needed_modify_power_client_permissionoverview_view",                          // 0x80c0
    "i_needed_modify_power_client_permissionoverview_own",                           // 0x80c1
    "i_needed_modify_power_client_remoteaddress_view",                               // 0x80c2
    "i_needed_modify_power_client_serverquery_view_power",                           // 0x80c3
    "i_needed_modify_power_client_needed_serverquery_view_power",                    // 0x80c4
    "i_needed_modify_power_client_custom_info_view",                                 // 0x80c5
    "i_needed_modify_power_client_kick_from_server_power",                           // 0x80c6
    "i_needed_modify_power_client_needed_kick_from_server_power",                    // 0x80c7
    "i_needed_modify_power_client_kick_from_channel_power",                          // 0x80c8
    "i_needed_modify_power_client_needed_kick_from_channel_power",                   // 0x80c9
    "i_needed_modify_power_client_ban_power",                                        // 0x80ca
    "i_needed_modify_power_client_needed_ban_power",                                 // 0x80cb
    "i_needed_modify_power_client_move_power",                                       // 0x80cc
    "i_needed_modify_power_client_needed_move_power",                                // 0x80cd
    "i_needed_modify_power_client_complain_power",                                   // 0x80ce
    "i_needed_modify_power_client_needed_complain_power",                            // 0x80cf
    "i_needed_modify_power_client_complain_list",                                    // 0x80d0
    "i_needed_modify_power_client_complain_delete_own",                              // 0x80d1
    "i_needed_modify_power_client_complain_delete",                                  // 0x80d2
    "i_needed_modify_power_client_ban_list",                                         // 0x80d3
    "i_needed_modify_power_client_ban_create",                                       // 0x80d4
    "i_needed_modify_power_client_ban_delete_own",                                   // 0x80d5
    "i_needed_modify_power_client_ban_delete",                                       // 0x80d6
    "i_needed_modify_power_client_ban_max_bantime",                                  // 0x80d7
    "i_needed_modify_power_client_private_textmessage_power",                        // 0x80d8
    "i_needed_modify_power_client_needed_private_textmessage_power",                 // 0x80d9
    "i_needed_modify_power_client_server_textmessage_send",                          // 0x80da
    "i_needed_modify_power_client_channel_textmessage_send",                         // 0x80db
    "i_needed_modify_power_client_offline_textmessage_send",                         // 0x80dc
    "i_needed_modify_power_client_talk_power",                                       // 0x80dd
    "i_needed_modify_power_client_needed_talk_power",                                // 0x80de
    "i_needed_modify_power_client_poke_power",                                       // 0x80df
    "i_needed_modify_power_client_needed_poke_power",                                // 0x80e0
    "i_needed_modify_power_client_set_flag_talker",                                  // 0x80e1
    "i_needed_modify_power_client_whisper_power",                                    // 0x80e2
    "i_needed_modify_power_client_needed_whisper_power",                             // 0x80e3
    "i_needed_modify_power_client_modify_description",                               // 0x80e4
    "i_needed_modify_power_client_modify_own_description",                           // 0x80e5
    "i_needed_modify_power_client_modify_dbproperties",                              // 0x80e6
    "i_needed_modify_power_client_delete_dbproperties",                              // 0x80e7
    "i_needed_modify_power_client_create_modify_serverquery_login",                  // 0x80e8
    "i_needed_modify_power_ft_ignore_password",                                      // 0x80e9
    "i_needed_modify_power_ft_transfer_list",                                        // 0x80ea
    "i_needed_modify_power_ft_file_upload_power",                                    // 0x80eb
    "i_needed_modify_power_ft_needed_file_upload_power",                             // 0x80ec
    "i_needed_modify_power_ft_file_download_power",                                  // 0x80ed
    "i_needed_modify_power_ft_needed_file_download_power",                           // 0x80ee
    "i_needed_modify_power_ft_file_delete_power",                                    // 0x80ef
    "i_needed_modify_power_ft_needed_file_delete_power",                             // 0x80f0
    "i_needed_modify_power_ft_file_rename_power",                                    // 0x80f1
    "i_needed_modify_power_ft_needed_file_rename_power",                             // 0x80f2
    "i_needed_modify_power_ft_file_browse_power",                                    // 0x80f3
    "i_needed_modify_power_ft_needed_file_browse_power",                             // 0x80f4
    "i_needed_modify_power_ft_directory_create_power",                               // 0x80f5
    "i_needed_modify_power_ft_needed_directory_create_power",                        // 0x80f6
    "i_needed_modify_power_ft_quota_mb_download_per_client",                         // 0x80f7
    "i_needed_modify_power_ft_quota_mb_upload_per_client",                           // 0x80f8
};

// Descriptions of the base permissions, indexed by id - 1. The wording goes
// out to clients unchanged, irregularities included.
constexpr const char* kBaseDescriptions[kPermissionCount] = {
    "Retrieve information about ServerQuery commands",              // 1
    "Retrieve global server information",                           // 2
    "List virtual servers stored in the database",                  // 3
    "List active IP bindings on multi-homed machines",              // 4
    "List permissions available available on the server instance",  // 5
    "Search permission assignments by name or ID",                  // 6
    "Create virtual servers",                                       // 7
    "Delete virtual servers",                                       // 8
    "Start any virtual server in the server instance",              // 9
    "Stop any virtual server in the server instance",               // 10
    "Change a virtual servers machine ID",                          // 11
    "Edit virtual server default template values",                  // 12
    "Login to ServerQuery",                                         // 13
    "Create a new server query login",                              // 14
    "Delete a server query login",                                  // 15
    "List server query logins",                                     // 16
    "Send text messages to all virtual servers at once",            // 17
    "Retrieve global server log",                                   // 18
    "Write to global server log",                                   // 19
    "Shutdown the server process",                                  // 20
    "Edit global settings",                                         // 21
    "Edit global ServerQuery groups",                               // 22
    "Edit global template groups",                                  // 23
    "Select a virtual server",                                      // 24
    "Retrieve virtual server information",                          // 25
    "Retrieve virtual server connection information",               // 26
    "List channels on a virtual server",                            // 27
    "Search for channels on a virtual server",                      // 28
    "List clients online on a virtual server",                      // 29
    "Search for clients online on a virtual server",                // 30
    "List client identities known by the virtual server",           // 31
    "Search for client identities known by the virtual server",     // 32
    "Retrieve client information",                                  // 33
    "Find permissions",                                             // 34
    "Find custom fields",                                           // 35
    "Start own virtual server",                                     // 36
    "Stop own virtual server",                                      // 37
    "List privilege keys available",                                // 38
    "Create new privilege keys",                                    // 39
    "Use a privilege keys to gain access to groups",                // 40
    "Delete a privilege key",                                       // 41
    "Create a new API key",                                         // 42
    "Manage existing API keys",                                     // 43
    "Retrieve virtual server log",                                  // 44
    "Write to virtual server log",                                  // 45
    "Join virtual server ignoring its password",                    // 46
    "Register for server notifications",                            // 47
    "Unregister from server notifications",                         // 48
    "Create server snapshots",                                      // 49
    "Deploy server snapshots",                                      // 50
    "Reset the server permission settings to default values",       // 51
    "Modify server name",                                           // 52
    "Modify welcome message",                                       // 53
    "Modify servers max clients",                                   // 54
    "Modify reserved slots",                                        // 55
    "Modify server password",                                       // 56
    "Modify default Server Group",                                  // 57
    "Modify default Channel Group",                                 // 58
    "Modify default Channel Admin Group",                           // 59
    "Modify channel force silence value",                           // 60
    "Modify individual complain settings",                          // 61
    "Modify individual antiflood settings",                         // 62
    "Modify file transfer settings",                                // 63
    "Modify file transfer quotas",                                  // 64
    "Modify individual hostmessage settings",                       // 65
    "Modify individual hostbanner settings",                        // 66
    "Modify individual hostbutton settings",                        // 67
    "Modify server port",                                           // 68
    "Modify server autostart",                                      // 69
    "Modify required identity security level",                      // 70
    "Modify priority speaker dimm modificator",                     // 71
    "Modify log settings",                                          // 72
    "Modify min client version",                                    // 73
    "Modify server icon",                                           // 74
    "Modify web server list reporting settings",                    // 75
    "Modify codec encryption mode",                                 // 76
    "Modify temporary serverpasswords",                             // 77
    "Modify own temporary serverpasswords",                         // 78
    "Modify default temporary channel delete delay",                // 79
    "Modify server nicknames",                                      // 80
    "Modify integrations",                                          // 81
    "Min channel creation depth in hierarchy",                      // 82
    "Max channel creation depth in hierarchy",                      // 83
    "Stop inheritance of channel group permissions",                // 84
    "Modify channel permission power",                              // 85
    "Needed modify channel permission power",                       // 86
    "Retrieve channel information",                                 // 87
    "Create sub-channels",                                          // 88
    "Create permanent channels",                                    // 89
    "Create semi-permanent channels",                               // 90
    "Create temporary channels",                                    // 91
    "Create channels with a topic",                                 // 92
    "Create channels with a description",                           // 93
    "Create password protected channels",                           // 94
    "Create channel with a banner",                                 // 95
    "Create channels using OPUS (voice) codec",                     // 96
    "Create channels using OPUS (music) codec",                     // 97
    "Create channels with custom codec quality",                    // 98
    "Create channels with minimal custom codec latency factor",     // 99
    "Create channels with custom max clients",                      // 100
    "Create channels with custom max family clients",               // 101
    "Create channels with custom sort order",                       // 102
    "Create default channels",                                      // 103
    "Create channels with needed talk power",                       // 104
    "Create new channels only with password",                       // 105
    "Max delete delay for temporary channels",                      // 106
    "Move channels",                                                // 107
    "Make channel default",                                         // 108
    "Make channel permanent",                                       // 109
    "Make channel semi-permanent",                                  // 110
    "Make channel temporary",                                       // 111
    "Modify channel name",                                          // 112
    "Modify channel topic",                                         // 113
    "Modify channel description",                                   // 114
    "Modify channel password",                                      // 115
    "Modify channel banner",                                        // 116
    "Modify channel codec",                                         // 117
    "Modify channel codec quality",                                 // 118
    "Modify channel codec latency factor",                          // 119
    "Modify channels max clients",                                  // 120
    "Modify channels max family clients",                           // 121
    "Modify channel sort order",                                    // 122
    "Change needed channel talk power",                             // 123
    "Channel modify power",                                         // 124
    "Needed channel modify power",                                  // 125
    "Make channel codec encrypted",                                 // 126
    "Modify temporary channel delete delay",                        // 127
    "Delete permanent channels",                                    // 128
    "Delete semi-permanent channels",                               // 129
    "Delete temporary channels",                                    // 130
    "Force channel delete",                                         // 131
    "Delete channel power",                                         // 132
    "Needed delete channel power",                                  // 133
    "Join permanent channels",                                      // 134
    "Join semi-permanent channels",                                 // 135
    "Join temporary channels",                                      // 136
    "Join channel ignoring its password",                           // 137
    "Ignore channels max clients limit",                            // 138
    "Channel join power",                                           // 139
    "Needed channel join power",                                    // 140
    "Channel subscribe power",                                      // 141
    "Needed channel subscribe power",                               // 142
    "Channel description view power",                               // 143
    "Needed channel needed description view power",                 // 144
    "Group icon identifier",                                        // 145
    "Max icon filesize in bytes",                                   // 146
    "Enables icon management",                                      // 147
    "Group is permanent",                                           // 148
    "Group auto-update type",                                       // 149
    "Group auto-update max value",                                  // 150
    "Group sort id",                                                // 151
    "Show group name in tree depending on selected mode",           // 152
    "List server groups",                                           // 153
    "List server group permissions",                                // 154
    "List clients from a server group",                             // 155
    "List channel groups",                                          // 156
    "List channel group permissions",                               // 157
    "List clients from a channel group",                            // 158
    "List client permissions",                                      // 159
    "List channel permissions",                                     // 160
    "List channel client permissions",                              // 161
    "Create server groups",                                         // 162
    "Create channel groups",                                        // 163
    "Group modify power",                                           // 164
    "Needed group modify power",                                    // 165
    "Group member add power",                                       // 166
    "Needed group member add power",                                // 167
    "Group member delete power",                                    // 168
    "Needed group member delete power",                             // 169
    "Permission modify power",                                      // 170
    "Ignore needed permission modify power",                        // 171
    "Delete server groups",                                         // 172
    "Delete channel groups",                                        // 173
    "Client permission modify power",                               // 174
    "Needed client permission modify power",                        // 175
    "Max additional connections per client identity",               // 176
    "Max idle time in seconds",                                     // 177
    "Max avatar filesize in bytes",                                 // 178
    "Max channel subscriptions",                                    // 179
    "Client is priority speaker",                                   // 180
    "Ignore channel group permissions",                             // 181
    "Force Push-To-Talk capture mode",                              // 182
    "Ignore bans",                                                  // 183
    "Ignore antiflood measurements",                                // 184
    "Use an reserved slot",                                         // 185
    "Use channel commander",                                        // 186
    "Allow to request talk power",                                  // 187
    "Allow deletion of avatars from other clients",                 // 188
    "Client will be sticked to current channel",                    // 189
    "Client ignores sticky flag",                                   // 190
    "Retrieve client information",                                  // 191
    "Retrieve client permissions overview",                         // 192
    "Retrieve clients own permissions overview",                    // 193
    "View client IP address and port",                              // 194
    "ServerQuery view power",                                       // 195
    "Needed ServerQuery view power",                                // 196
    "View custom fields",                                           // 197
    "Client kick power from server",                                // 198
    "Needed client kick power from server",                         // 199
    "Client kick power from channel",                               // 200
    "Needed client kick power from channel",                        // 201
    "Client ban power",                                             // 202
    "Needed client ban power",                                      // 203
    "Client move power",                                            // 204
    "Needed client move power",                                     // 205
    "Complain power",                                               // 206
    "Needed complain power",                                        // 207
    "Show complain list",                                           // 208
    "Delete own complains",                                         // 209
    "Delete complains",                                             // 210
    "Show banlist",                                                 // 211
    "Add a ban",                                                    // 212
    "Delete own bans",                                              // 213
    "Delete bans",                                                  // 214
    "Max bantime",                                                  // 215
    "Client private message power",                                 // 216
    "Needed client private message power",                          // 217
    "Send text messages to virtual server",                         // 218
    "Send text messages to channel",                                // 219
    "Send offline messages to clients",                             // 220
    "Client talk power",                                            // 221
    "Needed client talk power",                                     // 222
    "Client poke power",                                            // 223
    "Needed client poke power",                                     // 224
    "Set the talker flag for clients and allow them to speak",      // 225
    "Client whisper power",                                         // 226
    "Client needed whisper power",                                  // 227
    "Edit a clients description",                                   // 228
    "Allow client to edit own description",                         // 229
    "Edit a clients properties in the database",                    // 230
    "Delete a clients properties in the database",                  // 231
    "Create or modify own ServerQuery account",                     // 232
    "Browse files without channel password",                        // 233
    "Retrieve list of running filetransfers",                       // 234
    "File upload power",                                            // 235
    "Needed file upload power",                                     // 236
    "File download power",                                          // 237
    "Needed file download power",                                   // 238
    "File delete power",                                            // 239
    "Needed file delete power",                                     // 240
    "File rename power",                                            // 241
    "Needed file rename power",                                     // 242
    "File browse power",                                            // 243
    "Needed file browse power",                                     // 244
    "Create directory power",                                       // 245
    "Needed create directory power",                                // 246
    "Download quota per client in MByte",                           // 247
    "Upload quota per client in MByte",                             // 248
};

// Table slot of an id, or kPermissionCount when the id is not valid. The
// subtraction wraps on purpose: 0 and 0x8000 land far outside the tables.
struct Slot {
  uint32_t index;
  bool grant;
};

Slot slotOf(uint32_t id) {
  const uint32_t shifted = id - 1;
  return {shifted & ~kGrantBit, (shifted & kGrantBit) != 0};
}

const std::map<std::string_view, uint32_t>& nameIndex() {
  static const std::map<std::string_view, uint32_t> index = [] {
    std::map<std::string_view, uint32_t> m;
    for (uint32_t i = 0; i < kPermissionCount; ++i) {
      m.emplace(kBaseNames[i], i + 1);
      m.emplace(kGrantNames[i], (i + 1) | kGrantBit);
    }
    return m;
  }();
  return index;
}

}  // namespace

std::string getPermissionName(uint32_t id) {
  const Slot slot = slotOf(id);
  // Unknown ids share the error table's fallback text.
  if (slot.index >= kPermissionCount) return getErrorMessageText(ERROR_unknown_error_code);
  return slot.grant ? kGrantNames[slot.index] : kBaseNames[slot.index];
}

std::string getPermissionDescription(uint32_t id) {
  const Slot slot = slotOf(id);
  if (slot.index >= kPermissionCount) return "unknown permissionID";
  return slot.grant ? std::string() : std::string(kBaseDescriptions[slot.index]);
}

uint32_t getPermissionIdByName(std::string_view name) {
  const auto& index = nameIndex();
  const auto it = index.find(name);
  return it == index.end() ? kInvalidPermissionId : it->second;
}

ResultCode refusalOf(std::string_view name) { return ResultCode::refusal(getPermissionIdByName(name)); }

uint32_t nextPermissionId(uint32_t id) {
  if ((id & ~kGrantBit) < kPermissionCount) return id + 1;
  if (id & kGrantBit) return kInvalidPermissionId;
  return kGrantBit | 1;
}

const std::vector<NeededPermission>& getNeededPermissionsList() {
  static const std::vector<NeededPermission> list = [] {
    static constexpr uint32_t kIds[] = {
        182, 137, 233, 178, 179, 170, 164, 154, 159, 157, 161, 158, 192, 211, 208, 44,  232, 26,  228, 218, 219, 166,
        168, 243, 65,  63,  57,  58,  59,  66,  60,  70,  52,  53,  54,  56,  61,  62,  64,  67,  69,  68,  72,  71,
        80,  81,  112, 115, 113, 114, 117, 118, 109, 110, 111, 108, 116, 120, 121, 122, 123, 88,  89,  91,  92,  93,
        94,  95,  100, 101, 102, 103, 96,  97,  98,  195, 90,  22,  23,  160, 128, 129, 130, 131, 225, 104, 38,  39,
        40,  41,  42,  43,  212, 153, 155, 156, 215, 147, 146, 74,  229, 220, 31,  55,  99,  119, 126, 76,  186, 162,
        163, 193, 248, 247, 75,  173, 172, 214, 213, 77,  78,  187, 188, 105, 138, 79,  106, 127,
    };
    // i_channel_create_modify_with_temp_delete_delay: a client assumes "no
    // limit" until it is told otherwise; every other entry starts at 0.
    constexpr uint32_t kTempDeleteDelay = 106;
    std::vector<NeededPermission> v;
    v.reserve(std::size(kIds));
    for (uint32_t id : kIds) v.push_back({id, id == kTempDeleteDelay ? -1 : 0});
    return v;
  }();
  return list;
}
