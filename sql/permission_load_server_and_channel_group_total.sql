-- Groups (table_type 0), their permissions (1) and members (2) of one server;
-- server_or_channel 0 for server groups, 1 for channel groups.
SELECT 0 AS server_or_channel, 0 AS table_type, group_id, name AS group_name, type AS group_type, '' AS perm_id, 0 AS perm_value, 0 AS perm_negated, 0 AS perm_skip, 0 AS clientDBID, 0 AS channelID FROM groups_server WHERE server_id = :server_id:
 UNION ALL SELECT 0, 1, id1, '', 0, perm_id, perm_value, perm_negated, perm_skip, 0, 0 FROM perm_server_group WHERE server_id = :server_id: AND id2 = 0
 UNION ALL SELECT 0, 2, group_id, '', 0, '', 0, 0, 0, id1, id2 FROM group_server_to_client WHERE server_id = :server_id:
 UNION ALL SELECT 1 AS server_or_channel, 0 AS table_type, group_id, name AS group_name, type AS group_type, '' AS perm_id, 0 AS perm_value, 0 AS perm_negated, 0 AS perm_skip, 0 AS clientDBID, 0 AS channelID FROM groups_channel WHERE server_id = :server_id:
 UNION ALL SELECT 1, 1, id1, '', 0, perm_id, perm_value, perm_negated, perm_skip, 0, 0 FROM perm_channel_groups WHERE server_id = :server_id: AND id2 = 0
 UNION ALL SELECT 1, 2, group_id, '', 0, '', 0, 0, 0, id1, id2 FROM group_channel_to_client WHERE server_id = :server_id:;
