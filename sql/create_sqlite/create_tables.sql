-- Schema revision 34 for SQLite. Every table the server's scripts name is
-- made here; later changes come as update scripts, never as new tables in
-- other scripts. Ids are never handed out twice (AUTOINCREMENT), so a late
-- statement about a deleted row can't reach a newer one. "channels" comes
-- last: its presence marks a finished schema.
--
-- Instance-wide marks (for example the format mark of some back ends).
CREATE TABLE IF NOT EXISTS korvalink3_metadata (
  ident TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
-- Virtual servers of every machine sharing this database.
CREATE TABLE IF NOT EXISTS servers (
  server_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_port INTEGER NOT NULL DEFAULT 0,
  server_autostart INTEGER NOT NULL DEFAULT 1,
  server_machine_id TEXT NOT NULL DEFAULT '',
  server_month_upload INTEGER NOT NULL DEFAULT 0,
  server_month_download INTEGER NOT NULL DEFAULT 0,
  server_total_upload INTEGER NOT NULL DEFAULT 0,
  server_total_download INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS servers_machine ON servers (server_machine_id);
-- Addresses to bind when the address start parameter is empty:
-- type 0 voice, 1 ServerQuery, 2 file transfer.
CREATE TABLE IF NOT EXISTS bindings (
  binding_id INTEGER PRIMARY KEY AUTOINCREMENT,
  type INTEGER NOT NULL,
  ip TEXT NOT NULL DEFAULT ''
);
-- Property rows, one table per kind of set. Numeric owners are (id,
-- server_id) with string_id NULL; text owners (the instance set stored under
-- a machine id) have string_id set, id 0 and server_id 0.
CREATE TABLE IF NOT EXISTS instance_properties (
  server_id INTEGER NOT NULL DEFAULT 0,
  id INTEGER NOT NULL DEFAULT 0,
  string_id TEXT DEFAULT NULL,
  ident TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS instance_properties_owner ON instance_properties (id, server_id);
CREATE INDEX IF NOT EXISTS instance_properties_string_owner ON instance_properties (string_id);
CREATE TABLE IF NOT EXISTS server_properties (
  server_id INTEGER NOT NULL DEFAULT 0,
  id INTEGER NOT NULL DEFAULT 0,
  string_id TEXT DEFAULT NULL,
  ident TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS server_properties_owner ON server_properties (id, server_id);
CREATE INDEX IF NOT EXISTS server_properties_string_owner ON server_properties (string_id);
CREATE TABLE IF NOT EXISTS channel_properties (
  server_id INTEGER NOT NULL DEFAULT 0,
  id INTEGER NOT NULL DEFAULT 0,
  string_id TEXT DEFAULT NULL,
  ident TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS channel_properties_owner ON channel_properties (id, server_id);
CREATE INDEX IF NOT EXISTS channel_properties_server ON channel_properties (server_id);
CREATE INDEX IF NOT EXISTS channel_properties_string_owner ON channel_properties (string_id);
CREATE TABLE IF NOT EXISTS client_properties (
  server_id INTEGER NOT NULL DEFAULT 0,
  id INTEGER NOT NULL DEFAULT 0,
  string_id TEXT DEFAULT NULL,
  ident TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS client_properties_owner ON client_properties (id, server_id);
CREATE INDEX IF NOT EXISTS client_properties_server ON client_properties (server_id);
CREATE INDEX IF NOT EXISTS client_properties_string_owner ON client_properties (string_id);
-- Stored clients; ServerQuery accounts of the instance live under server 0.
-- org_client_id keeps a client's id from a deployed snapshot until the ids
-- are mapped.
CREATE TABLE IF NOT EXISTS clients (
  client_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL DEFAULT 0,
  client_unique_id TEXT NOT NULL DEFAULT '',
  client_nickname TEXT NOT NULL DEFAULT '',
  client_login_name TEXT DEFAULT NULL,
  client_login_password TEXT DEFAULT NULL,
  client_created INTEGER NOT NULL DEFAULT 0,
  client_lastconnected INTEGER NOT NULL DEFAULT 0,
  client_totalconnections INTEGER NOT NULL DEFAULT 0,
  client_month_upload INTEGER NOT NULL DEFAULT 0,
  client_month_download INTEGER NOT NULL DEFAULT 0,
  client_total_upload INTEGER NOT NULL DEFAULT 0,
  client_total_download INTEGER NOT NULL DEFAULT 0,
  client_lastip TEXT NOT NULL DEFAULT '',
  org_client_id INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS clients_server_uid ON clients (server_id, client_unique_id);
CREATE INDEX IF NOT EXISTS clients_login ON clients (client_login_name);
-- Custom (ident, value) pairs of a client; one value per ident.
CREATE TABLE IF NOT EXISTS custom_fields (
  server_id INTEGER NOT NULL,
  client_id INTEGER NOT NULL,
  ident TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (server_id, client_id, ident)
);
-- Server and channel groups; org_group_id keeps a group's id from a deployed
-- snapshot until the ids are mapped. type: 0 template, 1 regular, 2 query.
CREATE TABLE IF NOT EXISTS groups_server (
  group_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL,
  type INTEGER NOT NULL DEFAULT 1,
  org_group_id INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS groups_server_server ON groups_server (server_id);
CREATE TABLE IF NOT EXISTS groups_channel (
  group_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL,
  type INTEGER NOT NULL DEFAULT 1,
  org_group_id INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS groups_channel_server ON groups_channel (server_id);
-- Group memberships: id1 = client database id, id2 = channel id for channel
-- groups, 0 for server groups.
CREATE TABLE IF NOT EXISTS group_server_to_client (
  server_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  id1 INTEGER NOT NULL,
  id2 INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS group_server_to_client_server ON group_server_to_client (server_id, group_id);
CREATE INDEX IF NOT EXISTS group_server_to_client_client ON group_server_to_client (id1);
CREATE TABLE IF NOT EXISTS group_channel_to_client (
  server_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  id1 INTEGER NOT NULL,
  id2 INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS group_channel_to_client_server ON group_channel_to_client (server_id, group_id);
CREATE INDEX IF NOT EXISTS group_channel_to_client_client ON group_channel_to_client (id1);
-- Permission rows, stored by permission name. One row per owner and
-- permission: id1/id2 are the group id and 0 for group permissions, the
-- client, the channel, or the channel and client for the flat tables.
CREATE TABLE IF NOT EXISTS perm_server_group (
  server_id INTEGER NOT NULL,
  id1 INTEGER NOT NULL,
  id2 INTEGER NOT NULL DEFAULT 0,
  perm_id TEXT NOT NULL,
  perm_value INTEGER NOT NULL DEFAULT 0,
  perm_negated INTEGER NOT NULL DEFAULT 0,
  perm_skip INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_id, id1, id2, perm_id)
);
CREATE TABLE IF NOT EXISTS perm_channel_groups (
  server_id INTEGER NOT NULL,
  id1 INTEGER NOT NULL,
  id2 INTEGER NOT NULL DEFAULT 0,
  perm_id TEXT NOT NULL,
  perm_value INTEGER NOT NULL DEFAULT 0,
  perm_negated INTEGER NOT NULL DEFAULT 0,
  perm_skip INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_id, id1, id2, perm_id)
);
CREATE TABLE IF NOT EXISTS perm_client (
  server_id INTEGER NOT NULL,
  id1 INTEGER NOT NULL,
  id2 INTEGER NOT NULL DEFAULT 0,
  perm_id TEXT NOT NULL,
  perm_value INTEGER NOT NULL DEFAULT 0,
  perm_negated INTEGER NOT NULL DEFAULT 0,
  perm_skip INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_id, id1, id2, perm_id)
);
CREATE TABLE IF NOT EXISTS perm_channel (
  server_id INTEGER NOT NULL,
  id1 INTEGER NOT NULL,
  id2 INTEGER NOT NULL DEFAULT 0,
  perm_id TEXT NOT NULL,
  perm_value INTEGER NOT NULL DEFAULT 0,
  perm_negated INTEGER NOT NULL DEFAULT 0,
  perm_skip INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_id, id1, id2, perm_id)
);
CREATE TABLE IF NOT EXISTS perm_channel_clients (
  server_id INTEGER NOT NULL,
  id1 INTEGER NOT NULL,
  id2 INTEGER NOT NULL DEFAULT 0,
  perm_id TEXT NOT NULL,
  perm_value INTEGER NOT NULL DEFAULT 0,
  perm_negated INTEGER NOT NULL DEFAULT 0,
  perm_skip INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_id, id1, id2, perm_id)
);
-- Privilege keys. type 0: id1 = server group; type 1: id1 = channel group,
-- id2 = channel. token_from_client_id is NULL when no client made the key.
CREATE TABLE IF NOT EXISTS tokens (
  server_id INTEGER NOT NULL,
  token_key TEXT NOT NULL,
  token_type INTEGER NOT NULL DEFAULT 0,
  token_id1 INTEGER NOT NULL DEFAULT 0,
  token_id2 INTEGER NOT NULL DEFAULT 0,
  token_created INTEGER NOT NULL DEFAULT 0,
  token_description TEXT NOT NULL DEFAULT '',
  token_customset TEXT NOT NULL DEFAULT '',
  token_from_client_id INTEGER DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS tokens_server_key ON tokens (server_id, token_key);
-- Offline messages.
CREATE TABLE IF NOT EXISTS messages (
  message_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  message_from_client_id INTEGER NOT NULL DEFAULT 0,
  message_from_client_uid TEXT NOT NULL DEFAULT '',
  message_to_client_id INTEGER NOT NULL,
  message_subject TEXT NOT NULL DEFAULT '',
  message_msg TEXT NOT NULL DEFAULT '',
  message_timestamp INTEGER NOT NULL DEFAULT 0,
  message_flag_read INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS messages_receiver ON messages (server_id, message_to_client_id);
-- Complaints; complain_hash is the complainer's hardware hash.
CREATE TABLE IF NOT EXISTS complains (
  server_id INTEGER NOT NULL,
  complain_from_client_id INTEGER NOT NULL,
  complain_to_client_id INTEGER NOT NULL,
  complain_message TEXT NOT NULL DEFAULT '',
  complain_timestamp INTEGER NOT NULL DEFAULT 0,
  complain_hash TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS complains_server ON complains (server_id, complain_to_client_id);
-- Bans; ban_timestamp is the creation time, ban_length the duration (0 for
-- ever), both in seconds.
CREATE TABLE IF NOT EXISTS bans (
  ban_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  ban_ip TEXT NOT NULL DEFAULT '',
  ban_name TEXT NOT NULL DEFAULT '',
  ban_uid TEXT NOT NULL DEFAULT '',
  ban_hash TEXT NOT NULL DEFAULT '',
  ban_myklid TEXT NOT NULL DEFAULT '',
  ban_timestamp INTEGER NOT NULL DEFAULT 0,
  ban_length INTEGER NOT NULL DEFAULT 0,
  ban_invoker_client_id INTEGER NOT NULL DEFAULT 0,
  ban_invoker_uid TEXT NOT NULL DEFAULT '',
  ban_invoker_name TEXT NOT NULL DEFAULT '',
  ban_reason TEXT NOT NULL DEFAULT '',
  ban_lastnickname TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS bans_server ON bans (server_id);
-- Temporary server passwords.
CREATE TABLE IF NOT EXISTS temporary_passwords (
  server_id INTEGER NOT NULL,
  temporary_password_hash TEXT NOT NULL,
  temporary_password_plaintext TEXT NOT NULL DEFAULT '',
  temporary_password_creator_id INTEGER NOT NULL DEFAULT 0,
  temporary_password_start_timestamp INTEGER NOT NULL DEFAULT 0,
  temporary_password_end_timestamp INTEGER NOT NULL DEFAULT 0,
  temporary_password_channel_id INTEGER NOT NULL DEFAULT 0,
  temporary_password_channel_password TEXT NOT NULL DEFAULT '',
  temporary_password_description TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS temporary_passwords_server ON temporary_passwords (server_id);
-- ServerQuery API keys: the hash as base64 text, times in seconds.
CREATE TABLE IF NOT EXISTS api_keys (
  api_key_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL DEFAULT 0,
  api_key_hash TEXT NOT NULL,
  api_key_owner_dbid INTEGER NOT NULL DEFAULT 0,
  api_key_scope INTEGER NOT NULL DEFAULT 0,
  api_key_created_at INTEGER NOT NULL DEFAULT 0,
  api_key_expires_at INTEGER NOT NULL DEFAULT 0
);
-- Stored copies of the downloaded revocation lists: one row per key
-- (base64 of 32 bytes); type 0 certificates, 1 account ids.
CREATE TABLE IF NOT EXISTS revocations (
  revocation_type INTEGER NOT NULL,
  revocation_key TEXT NOT NULL,
  revocation_expiration INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS revocations_type ON revocations (revocation_type);
-- User integrations of a virtual server and their actions.
CREATE TABLE IF NOT EXISTS integrations (
  server_id INTEGER NOT NULL,
  integration_id TEXT NOT NULL,
  integration_type INTEGER NOT NULL DEFAULT 0,
  integration_user_info TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (server_id, integration_id)
);
CREATE TABLE IF NOT EXISTS integration_actions (
  integration_action_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  integration_id TEXT NOT NULL,
  integration_response_type INTEGER NOT NULL DEFAULT 0,
  integration_response_value TEXT NOT NULL DEFAULT '',
  integration_action_type INTEGER NOT NULL DEFAULT 0,
  integration_action_value TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS integration_actions_server ON integration_actions (server_id, integration_id);
-- Channels of the virtual servers; org_channel_id keeps a channel's id from
-- a deployed snapshot until the ids are mapped.
CREATE TABLE IF NOT EXISTS channels (
  channel_id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  parent_id INTEGER NOT NULL DEFAULT 0,
  org_channel_id INTEGER NOT NULL DEFAULT 0
);
-- A deploy finds a channel by the id it had in the snapshot.
CREATE INDEX IF NOT EXISTS channels_server_org ON channels (server_id, org_channel_id);
