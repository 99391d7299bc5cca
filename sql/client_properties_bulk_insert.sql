INSERT INTO client_properties (server_id, id, ident, value) VALUES
(:server_id:, :client_id*:, :ident*:, :value*:)
[[[, (:server_id:, :client_id*:, :ident*:, :value*:)]]];
