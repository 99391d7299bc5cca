-- parent_id holds the parent's snapshot id until the fix-up below runs.
INSERT INTO channels (server_id, parent_id, org_channel_id) VALUES
(:server_id:, :parent_id*:, :org_channel_id*:)
[[[, (:server_id:, :parent_id*:, :org_channel_id*:)]]];
