DELETE FROM :tablename: WHERE string_id = :string_id:;
