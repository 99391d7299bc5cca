-- A stats update stands for one more connection.
UPDATE clients SET client_lastconnected = :client_lastconnected:, client_lastip = :client_lastip:,
 client_totalconnections = client_totalconnections + 1
 WHERE server_id = :server_id: AND client_id = :client_id:;
