UPDATE channels SET parent_id = :parent_id: WHERE server_id = :server_id: AND channel_id = :channel_id:;
