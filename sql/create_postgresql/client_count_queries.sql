SELECT COUNT(*) AS count FROM clients
 WHERE client_login_name IS NOT NULL AND client_login_name <> '' AND client_login_name LIKE :pattern: ESCAPE '';
