/*
 * Gives tests one shared, read-only list of table names to loop over, written out by hand and not
 * read from the SQL scripts. A table added to, renamed in or dropped from those scripts has to be
 * changed here as well, or tests that loop over the list miss it or ask for a name that is gone.
 */
#pragma once
// Every table of the schema (sql/create_*/create_tables.sql), in the order
// the creation scripts make them: for tests that look at each one.

#include <string>
#include <vector>

// Being inline, this is a single object however many test files include the header. It is filled
// during static initialization, so another file's global initializer must not count on it being
// ready. Position carries meaning: channel_properties is at index 5 while channels is last at
// index 27, so a new name goes where its table is created, not at the end.
inline const std::vector<std::string> kSchemaTables = {"korvalink3_metadata",
                                                       "servers",
                                                       "bindings",
                                                       "instance_properties",
                                                       "server_properties",
                                                       "channel_properties",
                                                       "client_properties",
                                                       "clients",
                                                       "custom_fields",
                                                       "groups_server",
                                                       "groups_channel",
                                                       "group_server_to_client",
                                                       "group_channel_to_client",
                                                       "perm_server_group",
                                                       "perm_channel_groups",
                                                       "perm_client",
                                                       "perm_channel",
                                                       "perm_channel_clients",
                                                       "tokens",
                                                       "messages",
                                                       "complains",
                                                       "bans",
                                                       "temporary_passwords",
                                                       "api_keys",
                                                       "revocations",
                                                       "integrations",
                                                       "integration_actions",
                                                       "channels"};
