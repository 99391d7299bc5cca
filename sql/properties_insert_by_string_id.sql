-- The empty machine id is stored as NULL (see properties_delete_by_string_id.sql).
INSERT INTO :tablename: (server_id, id, string_id, ident, value) VALUES
(:server_id:, 0, NULLIF(:string_id:, ''), :ident*:, :value*:)
[[[, (:server_id:, 0, NULLIF(:string_id:, ''), :ident*:, :value*:)]]];
