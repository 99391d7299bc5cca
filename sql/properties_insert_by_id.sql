INSERT INTO :tablename: (server_id, id, ident, value) VALUES
(:server_id:, :id:, :ident*:, :value*:)
[[[, (:server_id:, :id:, :ident*:, :value*:)]]];
