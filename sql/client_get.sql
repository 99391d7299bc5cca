SELECT client_unique_id, client_nickname, server_id FROM clients WHERE client_id = :client_id:;
