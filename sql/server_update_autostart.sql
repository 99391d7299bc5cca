UPDATE servers SET server_autostart = :server_autostart: WHERE server_id = :server_id:;
