-- The copies a new virtual server holds of the instance's default templates:
-- copies keep their template's name, and names are unique per server.
SELECT
 (SELECT MIN(c.group_id) FROM groups_server c JOIN groups_server t ON t.name = c.name
   WHERE c.server_id = :server_id: AND t.server_id = 0 AND t.group_id = :serverdefault_group:) AS server_group,
 (SELECT MIN(c.group_id) FROM groups_channel c JOIN groups_channel t ON t.name = c.name
   WHERE c.server_id = :server_id: AND t.server_id = 0 AND t.group_id = :channeldefault_group:) AS channel_group,
 (SELECT MIN(c.group_id) FROM groups_channel c JOIN groups_channel t ON t.name = c.name
   WHERE c.server_id = :server_id: AND t.server_id = 0 AND t.group_id = :channeladmin_group:) AS channel_admin_group;
