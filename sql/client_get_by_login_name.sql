-- Login names are unique across the instance.
SELECT client_id, server_id FROM clients WHERE client_login_name = :client_login_name:;
