-- Every stored property of the channels of one server whose ids lie from
-- :first_channel_id: to :last_channel_id:, one channel's rows together;
-- channels without a property row come with an empty ident. Both sides name
-- the range, so each is read through its own index whatever the planner
-- knows of the tables' sizes.
SELECT c.channel_id AS channel_id, c.parent_id AS channel_parent_id, COALESCE(p.ident, '') AS ident, COALESCE(p.value, '') AS value
 FROM channels c LEFT JOIN channel_properties p
 ON p.server_id = c.server_id AND p.id = c.channel_id AND p.string_id IS NULL
 AND p.id BETWEEN :first_channel_id: AND :last_channel_id:
 WHERE c.server_id = :server_id: AND c.channel_id BETWEEN :first_channel_id: AND :last_channel_id:
 ORDER BY c.channel_id;
