-- The channel row and everything stored only for it.
DELETE FROM channel_properties WHERE server_id = :server_id: AND id = :channel_id: AND string_id IS NULL;
DELETE FROM perm_channel WHERE server_id = :server_id: AND id1 = :channel_id:;
DELETE FROM perm_channel_clients WHERE server_id = :server_id: AND id1 = :channel_id:;
DELETE FROM group_channel_to_client WHERE server_id = :server_id: AND id2 = :channel_id:;
DELETE FROM channels WHERE server_id = :server_id: AND channel_id = :channel_id:;
