-- The ServerQuery accounts of a virtual server (clients holding a login),
-- whose instance permissions go with the server.
SELECT client_id FROM clients WHERE server_id = :server_id: AND client_login_name IS NOT NULL ORDER BY client_id;
