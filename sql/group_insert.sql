INSERT INTO :table: (server_id, name, type) VALUES (:server_id:, :name:, :type:)
-> group_id;
