-- A group's kind is the value of its i_group_auto_update_type permission.
SELECT server_id, id1 FROM :table: WHERE perm_id = 'i_group_auto_update_type' AND id2 = 0 AND perm_value = :permvalue: ORDER BY server_id, id1;
