INSERT INTO clients (server_id, client_unique_id, client_nickname, client_created, client_lastconnected)
 VALUES (:server_id:, :client_unique_id:, :client_nickname:, :client_lastconnected:, :client_lastconnected:)
-> client_id;
