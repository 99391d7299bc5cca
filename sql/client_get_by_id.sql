SELECT client_id, client_unique_id, client_nickname, client_lastconnected, client_totalconnections,
 client_lastip, client_login_name
 FROM clients WHERE server_id = :server_id: AND client_id = :client_id:;
