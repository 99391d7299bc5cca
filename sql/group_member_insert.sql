INSERT INTO :table: (server_id, group_id, id1, id2) VALUES (:server_id:, :group_id:, :id1:, :id2:);
