INSERT INTO :tablename: (server_id, id, string_id, ident, value) VALUES
(:server_id:, 0, :string_id:, :ident*:, :value*:)
[[[, (:server_id:, 0, :string_id:, :ident*:, :value*:)]]];
