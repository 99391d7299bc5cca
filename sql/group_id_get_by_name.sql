SELECT group_id FROM :table: WHERE server_id = :server_id: AND name = :name:;
