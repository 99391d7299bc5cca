-- The empty machine id owns the rows without one (see properties_delete_by_string_id.sql).
SELECT ident, value FROM :tablename: WHERE string_id = :string_id:
 OR (string_id IS NULL AND :string_id: = '' AND id = 0 AND server_id = 0);
