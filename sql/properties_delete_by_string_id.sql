-- The instance set of a machine id. The empty machine id (the default) owns
-- the rows without one (string_id NULL), which are also the defaults a new
-- machine id starts from: one row per property.
DELETE FROM :tablename: WHERE string_id = :string_id:
 OR (string_id IS NULL AND :string_id: = '' AND id = 0 AND server_id = 0);
