-- Adds one permission row; a row the owner already holds stays as it is, so
-- a rerun of an interrupted permission upgrade goes through.
INSERT INTO :table: (server_id, id1, id2, perm_id, perm_value, perm_negated, perm_skip)
 SELECT :server_id:, :id1:, :id2:, :perm_id:, :perm_value:, :perm_negated:, :perm_skip:
 WHERE NOT EXISTS (SELECT 1 FROM :table: WHERE server_id = :server_id: AND id1 = :id1: AND id2 = :id2: AND perm_id = :perm_id:);
