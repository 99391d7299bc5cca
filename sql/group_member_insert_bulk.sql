INSERT INTO :table: (server_id, id1, id2, group_id) VALUES
(:server_id:, :id1*:, :id2*:, :group_id*:)
[[[, (:server_id:, :id1*:, :id2*:, :group_id*:)]]];
