DELETE FROM :table: WHERE server_id = :server_id: AND id1 = :id1:;
