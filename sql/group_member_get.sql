SELECT group_id FROM :table: WHERE server_id = :server_id: AND group_id = :group_id: AND id1 = :id1: AND id2 = :id2:;
