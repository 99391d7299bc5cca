SELECT COUNT(*) AS count FROM clients WHERE server_id = :server_id:;
