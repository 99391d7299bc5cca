-- Runs after defaults.sql on a new PostgreSQL database. The default rows
-- took their ids by hand; the id sequences go on after them, so the next
-- client or group doesn't collide with a default one (SQLite and MariaDB
-- go on after the highest id by themselves).
SELECT setval(pg_get_serial_sequence('clients', 'client_id'), (SELECT MAX(client_id) FROM clients));
SELECT setval(pg_get_serial_sequence('groups_server', 'group_id'), (SELECT MAX(group_id) FROM groups_server));
SELECT setval(pg_get_serial_sequence('groups_channel', 'group_id'), (SELECT MAX(group_id) FROM groups_channel));
