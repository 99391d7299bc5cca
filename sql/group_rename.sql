UPDATE :table: SET name = :name: WHERE group_id = :group_id:;
