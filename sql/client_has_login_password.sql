-- Whether an instance client has a ServerQuery password stored (the
-- administrator has none until the first start has finished).
SELECT COUNT(*) AS passwords FROM clients
 WHERE server_id = 0 AND client_id = :client_id: AND client_login_password IS NOT NULL AND client_login_password <> '';
