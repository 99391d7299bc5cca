UPDATE servers SET server_machine_id = :server_machine_id: WHERE server_id = :server_id:;
