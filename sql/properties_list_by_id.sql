SELECT ident, value FROM :tablename: WHERE id = :id: AND server_id = :server_id: AND string_id IS NULL;
