-- A permission reset: the server's own groups, their memberships and every
-- permission row of the server go, so that the template copy starts from none.
DELETE FROM group_server_to_client WHERE server_id = :server_id:;
DELETE FROM group_channel_to_client WHERE server_id = :server_id:;
DELETE FROM perm_server_group WHERE server_id = :server_id:;
DELETE FROM perm_channel_groups WHERE server_id = :server_id:;
DELETE FROM perm_client WHERE server_id = :server_id:;
DELETE FROM perm_channel WHERE server_id = :server_id:;
DELETE FROM perm_channel_clients WHERE server_id = :server_id:;
DELETE FROM groups_server WHERE server_id = :server_id:;
DELETE FROM groups_channel WHERE server_id = :server_id:;
-- The default groups named the groups just removed; the copy names new ones.
DELETE FROM server_properties WHERE server_id = :server_id: AND ident IN ('virtualserver_default_server_group', 'virtualserver_default_channel_group', 'virtualserver_default_channel_admin_group');
