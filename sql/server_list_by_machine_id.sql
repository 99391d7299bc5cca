SELECT server_id, server_port, server_autostart FROM servers WHERE server_machine_id = :server_machine_id: ORDER BY server_id;
