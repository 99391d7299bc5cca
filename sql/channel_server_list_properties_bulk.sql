-- Every stored property of every channel of one server, one channel's rows
-- together; channels without a property row come with an empty ident.
SELECT c.channel_id AS channel_id, c.parent_id AS channel_parent_id, COALESCE(p.ident, '') AS ident, COALESCE(p.value, '') AS value
 FROM channels c LEFT JOIN channel_properties p
 ON p.server_id = c.server_id AND p.id = c.channel_id AND p.string_id IS NULL
 WHERE c.server_id = :server_id: ORDER BY c.channel_id;
