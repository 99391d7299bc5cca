SELECT client_id, server_id, client_login_name FROM clients
 WHERE client_login_name IS NOT NULL AND client_login_name <> '' AND client_login_name LIKE :pattern:
 ORDER BY server_id, client_id LIMIT :duration: OFFSET :start:;
