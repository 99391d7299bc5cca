-- A server about to be replaced by a snapshot loses everything stored for
-- it except its own row: the snapshot brings channels, clients, groups and
-- permissions under new ids, so rows that point at the old ids go too. It
-- runs in the deploy's transaction: a deploy that fails keeps all of it.
DELETE FROM group_server_to_client WHERE server_id = 0 AND id1 IN (SELECT client_id FROM clients WHERE server_id = :server_id:);
DELETE FROM channel_properties WHERE server_id = :server_id:;
DELETE FROM client_properties WHERE server_id = :server_id:;
DELETE FROM server_properties WHERE server_id = :server_id:;
DELETE FROM channels WHERE server_id = :server_id:;
DELETE FROM clients WHERE server_id = :server_id:;
DELETE FROM custom_fields WHERE server_id = :server_id:;
DELETE FROM groups_server WHERE server_id = :server_id:;
DELETE FROM groups_channel WHERE server_id = :server_id:;
DELETE FROM group_server_to_client WHERE server_id = :server_id:;
DELETE FROM group_channel_to_client WHERE server_id = :server_id:;
DELETE FROM perm_server_group WHERE server_id = :server_id:;
DELETE FROM perm_channel_groups WHERE server_id = :server_id:;
DELETE FROM perm_client WHERE server_id = :server_id:;
DELETE FROM perm_channel WHERE server_id = :server_id:;
DELETE FROM perm_channel_clients WHERE server_id = :server_id:;
DELETE FROM tokens WHERE server_id = :server_id:;
DELETE FROM messages WHERE server_id = :server_id:;
DELETE FROM complains WHERE server_id = :server_id:;
DELETE FROM bans WHERE server_id = :server_id:;
DELETE FROM temporary_passwords WHERE server_id = :server_id:;
DELETE FROM integration_actions WHERE server_id = :server_id:;
DELETE FROM integrations WHERE server_id = :server_id:;
