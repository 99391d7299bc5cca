INSERT INTO channels (server_id, parent_id) VALUES (:server_id:, :parent_id:)
-> channel_id;
