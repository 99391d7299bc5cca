SELECT server_id FROM servers WHERE server_id = :server_id:;
