-- Channels of one server by a list of ids, with everything stored only for them.
-- :channel_id: is a comma-separated list of ids built by the server from parsed numbers.
DELETE FROM channel_properties WHERE server_id = :server_id: AND id IN (:channel_id:) AND string_id IS NULL;
DELETE FROM perm_channel WHERE server_id = :server_id: AND id1 IN (:channel_id:);
DELETE FROM perm_channel_clients WHERE server_id = :server_id: AND id1 IN (:channel_id:);
DELETE FROM group_channel_to_client WHERE server_id = :server_id: AND id2 IN (:channel_id:);
DELETE FROM channels WHERE server_id = :server_id: AND channel_id IN (:channel_id:);
