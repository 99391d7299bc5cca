-- Default rows of a fresh MariaDB database (the rows of every back end;
-- AUTO_INCREMENT goes on after the ids given here by itself). The schema
-- revision is stored as 0 here; the server sets it once the creation has
-- finished.
--
-- Instance property defaults (id 0, server 0); the working set is saved under
-- the machine id at the first start.
INSERT INTO instance_properties (server_id, id, ident, value) VALUES
  (0, 0, 'serverinstance_database_version', '0'),
  (0, 0, 'serverinstance_filetransfer_port', '30033'),
  (0, 0, 'serverinstance_server_entropy', ''),
  (0, 0, 'serverinstance_monthly_timestamp', '0'),
  (0, 0, 'serverinstance_max_download_total_bandwidth', '18446744073709551615'),
  (0, 0, 'serverinstance_max_upload_total_bandwidth', '18446744073709551615'),
  (0, 0, 'serverinstance_guest_serverquery_group', '1'),
  (0, 0, 'serverinstance_serverquery_flood_commands', '10'),
  (0, 0, 'serverinstance_serverquery_flood_time', '3'),
  (0, 0, 'serverinstance_serverquery_ban_time', '600'),
  (0, 0, 'serverinstance_template_serveradmin_group', '3'),
  (0, 0, 'serverinstance_template_serverdefault_group', '5'),
  (0, 0, 'serverinstance_template_channeladmin_group', '1'),
  (0, 0, 'serverinstance_template_channeldefault_group', '4'),
  (0, 0, 'serverinstance_permissions_version', '0'),
  (0, 0, 'serverinstance_pending_connections_per_ip', '0'),
  (0, 0, 'serverinstance_serverquery_max_connections_per_ip', '5');
-- Template of a new virtual server's properties (id 0, server 0).
INSERT INTO server_properties (server_id, id, ident, value) VALUES
  (0, 0, 'virtualserver_name', 'Korvalink3 Server'),
  (0, 0, 'virtualserver_welcomemessage', 'Welcome to Korvalink3'),
  (0, 0, 'virtualserver_maxclients', '32');
-- The instance's ServerQuery administrator; its password is set at the
-- first start.
INSERT INTO clients (client_id, server_id, client_unique_id, client_nickname, client_login_name)
  VALUES (1, 0, 'serveradmin', 'ServerAdmin', 'serveradmin');
-- Instance groups: query groups (type 2) and the templates (type 0) that new
-- virtual servers copy. Their permissions are filled by the permission
-- set-up.
INSERT INTO groups_server (group_id, server_id, name, type) VALUES
  (1, 0, 'Guest Server Query', 2),
  (2, 0, 'Admin Server Query', 2),
  (3, 0, 'Server Admin', 0),
  (4, 0, 'Normal', 0),
  (5, 0, 'Guest', 0);
INSERT INTO groups_channel (group_id, server_id, name, type) VALUES
  (1, 0, 'Channel Admin', 0),
  (2, 0, 'Operator', 0),
  (3, 0, 'Voice', 0),
  (4, 0, 'Guest', 0);
INSERT INTO group_server_to_client (server_id, group_id, id1, id2) VALUES (0, 2, 1, 0);
