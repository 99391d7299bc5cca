-- A new virtual server gets a regular copy of every template group of the
-- instance with its permissions, and a privilege key for the copy of the
-- administrator template, and its default groups point at the copies of the
-- default templates. org_group_id links copy and template while the rows are
-- written and is cleared at the end.
INSERT INTO groups_server (server_id, name, type, org_group_id)
 SELECT :server_id:, name, 1, group_id FROM groups_server WHERE server_id = 0 AND type = 0 ORDER BY group_id;
INSERT INTO perm_server_group (server_id, id1, id2, perm_id, perm_value, perm_negated, perm_skip)
 SELECT g.server_id, g.group_id, 0, p.perm_id, p.perm_value, p.perm_negated, p.perm_skip
 FROM perm_server_group p JOIN groups_server g ON g.org_group_id = p.id1 AND g.server_id = :server_id:
 WHERE p.server_id = 0 AND p.id2 = 0;
INSERT INTO groups_channel (server_id, name, type, org_group_id)
 SELECT :server_id:, name, 1, group_id FROM groups_channel WHERE server_id = 0 AND type = 0 ORDER BY group_id;
INSERT INTO perm_channel_groups (server_id, id1, id2, perm_id, perm_value, perm_negated, perm_skip)
 SELECT g.server_id, g.group_id, 0, p.perm_id, p.perm_value, p.perm_negated, p.perm_skip
 FROM perm_channel_groups p JOIN groups_channel g ON g.org_group_id = p.id1 AND g.server_id = :server_id:
 WHERE p.server_id = 0 AND p.id2 = 0;
INSERT INTO tokens (server_id, token_key, token_type, token_id1, token_id2, token_created, token_description, token_customset)
 SELECT server_id, :token_key:, 0, group_id, 0, :token_created:, 'default serveradmin privilege key', ''
 FROM groups_server WHERE server_id = :server_id: AND org_group_id = :serveradmin_group:;
-- The server's default groups are the copies of the default templates.
INSERT INTO server_properties (server_id, id, ident, value)
 SELECT server_id, server_id, 'virtualserver_default_server_group', group_id
 FROM groups_server WHERE server_id = :server_id: AND org_group_id = :serverdefault_group:;
INSERT INTO server_properties (server_id, id, ident, value)
 SELECT server_id, server_id, 'virtualserver_default_channel_group', group_id
 FROM groups_channel WHERE server_id = :server_id: AND org_group_id = :channeldefault_group:;
INSERT INTO server_properties (server_id, id, ident, value)
 SELECT server_id, server_id, 'virtualserver_default_channel_admin_group', group_id
 FROM groups_channel WHERE server_id = :server_id: AND org_group_id = :channeladmin_group:;
UPDATE groups_server SET org_group_id = 0 WHERE server_id = :server_id:;
UPDATE groups_channel SET org_group_id = 0 WHERE server_id = :server_id:;
