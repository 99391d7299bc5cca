-- Channel groups of one server with their permissions and members.
SELECT 1 AS server_or_channel, 0 AS table_type, group_id, name AS group_name, type AS group_type, '' AS perm_id, 0 AS perm_value, 0 AS perm_negated, 0 AS perm_skip, 0 AS clientDBID, 0 AS channelID FROM groups_channel WHERE server_id = :server_id:
 UNION ALL SELECT 1, 1, id1, '', 0, perm_id, perm_value, perm_negated, perm_skip, 0, 0 FROM perm_channel_groups WHERE server_id = :server_id: AND id2 = 0
 UNION ALL SELECT 1, 2, group_id, '', 0, '', 0, 0, 0, id1, id2 FROM group_channel_to_client WHERE server_id = :server_id:;
