-- org_group_id keeps the snapshot's group id until the mapping is read.
INSERT INTO :table: (server_id, type, name, org_group_id) VALUES
(:server_id:, :type:, :name*:, :org_group_id*:)
[[[, (:server_id:, :type:, :name*:, :org_group_id*:)]]];
