-- Snapshot parent ids become the new ids of the channels that carry them.
UPDATE channels SET parent_id = (SELECT p.channel_id FROM channels p
 WHERE p.server_id = channels.server_id AND p.org_channel_id = channels.parent_id)
 WHERE server_id = :server_id: AND org_channel_id <> 0 AND parent_id <> 0
 AND EXISTS (SELECT 1 FROM channels p WHERE p.server_id = channels.server_id AND p.org_channel_id = channels.parent_id);
