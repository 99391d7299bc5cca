-- The ids of every stored channel of one server, in order.
SELECT channel_id FROM channels WHERE server_id = :server_id: ORDER BY channel_id;
