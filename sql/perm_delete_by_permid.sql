DELETE FROM :table: WHERE server_id = :server_id: AND id1 = :id1: AND id2 = :id2: AND perm_id = :perm_id:;
