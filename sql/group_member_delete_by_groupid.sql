DELETE FROM :table: WHERE server_id = :server_id: AND group_id = :group_id:;
