INSERT INTO :table: (server_id, id1, id2, perm_id, perm_value, perm_negated, perm_skip) VALUES
(:server_id:, :id1*:, :id2*:, :perm_id*:, :perm_value*:, :perm_negated*:, :perm_skip*:)
[[[, (:server_id:, :id1*:, :id2*:, :perm_id*:, :perm_value*:, :perm_negated*:, :perm_skip*:)]]];
