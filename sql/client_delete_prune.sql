-- Voice clients of this machine's virtual servers that have not connected
-- since the cut-off. ServerQuery logins are kept: they are accounts, not
-- visitors.
SELECT c.client_id AS client_id, c.server_id AS server_id FROM clients c
 JOIN servers s ON s.server_id = c.server_id
 WHERE c.client_lastconnected < :timestamp: AND s.server_machine_id = :server_machine_id:
 AND c.client_login_name IS NULL
 ORDER BY c.server_id, c.client_id;
