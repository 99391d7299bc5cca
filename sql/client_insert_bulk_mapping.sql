SELECT org_client_id, client_id FROM clients WHERE server_id = :server_id: AND org_client_id <> 0 ORDER BY client_id;
