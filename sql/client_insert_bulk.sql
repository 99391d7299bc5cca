INSERT INTO clients (server_id, client_unique_id, client_nickname, client_lastconnected, client_totalconnections, org_client_id) VALUES
(:server_id:, :client_unique_id*:, :client_nickname*:, :client_lastconnected*:, :client_totalconnections*:, :org_client_id*:)
[[[, (:server_id:, :client_unique_id*:, :client_nickname*:, :client_lastconnected*:, :client_totalconnections*:, :org_client_id*:)]]];
