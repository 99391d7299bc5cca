-- The virtual servers of one machine with their name and unique identifier
-- from their stored properties (empty when not stored).
SELECT s.server_id AS server_id, s.server_port AS server_port, s.server_autostart AS server_autostart,
 s.server_machine_id AS server_machine_id,
 COALESCE((SELECT MAX(p.value) FROM server_properties p WHERE p.id = s.server_id AND p.server_id = s.server_id
 AND p.string_id IS NULL AND p.ident = 'virtualserver_name'), '') AS virtualserver_name,
 COALESCE((SELECT MAX(u.value) FROM server_properties u WHERE u.id = s.server_id AND u.server_id = s.server_id
 AND u.string_id IS NULL AND u.ident = 'virtualserver_unique_identifier'), '') AS virtualserver_unique_identifier
 FROM servers s WHERE s.server_machine_id = :server_machine_id: ORDER BY s.server_id;
