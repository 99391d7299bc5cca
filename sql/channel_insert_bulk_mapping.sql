SELECT org_channel_id, channel_id FROM channels WHERE server_id = :server_id: AND org_channel_id <> 0 ORDER BY channel_id;
