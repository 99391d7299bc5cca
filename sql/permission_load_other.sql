-- Flat permissions of one server: table_type 1 client, 2 channel, 4 channel-client.
SELECT 1 AS table_type, id1, id2, perm_id, perm_negated, perm_skip, perm_value FROM perm_client WHERE server_id = :server_id:
 UNION ALL SELECT 2, id1, id2, perm_id, perm_negated, perm_skip, perm_value FROM perm_channel WHERE server_id = :server_id:
 UNION ALL SELECT 4, id1, id2, perm_id, perm_negated, perm_skip, perm_value FROM perm_channel_clients WHERE server_id = :server_id:;
