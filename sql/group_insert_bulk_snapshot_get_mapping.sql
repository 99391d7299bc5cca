SELECT org_group_id, group_id FROM :table: WHERE server_id = :server_id: AND org_group_id <> 0 ORDER BY group_id;
