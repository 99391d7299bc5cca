UPDATE servers SET server_port = :server_port: WHERE server_id = :server_id:;
