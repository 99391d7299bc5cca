SELECT server_id, server_machine_id FROM servers WHERE server_port = :server_port: ORDER BY server_id;
