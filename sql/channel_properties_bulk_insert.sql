INSERT INTO channel_properties (server_id, id, ident, value) VALUES
(:server_id:, :channel_id*:, :ident*:, :value*:)
[[[, (:server_id:, :channel_id*:, :ident*:, :value*:)]]];
