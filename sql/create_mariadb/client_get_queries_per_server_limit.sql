-- The session reads a backslash in a LIKE pattern as its escape: doubled,
-- it stands for itself.
SELECT client_id, server_id, client_login_name FROM clients
 WHERE server_id = :server_id: AND client_login_name IS NOT NULL AND client_login_name <> ''
 AND client_login_name LIKE REPLACE(:pattern:, '\', '\\')
 ORDER BY client_id LIMIT :duration: OFFSET :start:;
