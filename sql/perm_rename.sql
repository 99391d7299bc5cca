-- Renames a permission in every permission table. An owner that already holds
-- the new name keeps it and loses the old row, so a rename that is run again
-- after an interrupted upgrade meets no duplicate.
DELETE FROM perm_server_group WHERE perm_id = :old_perm_name: AND EXISTS (SELECT 1 FROM perm_server_group n WHERE n.server_id = perm_server_group.server_id AND n.id1 = perm_server_group.id1 AND n.id2 = perm_server_group.id2 AND n.perm_id = :new_perm_name:);
UPDATE perm_server_group SET perm_id = :new_perm_name: WHERE perm_id = :old_perm_name:;
DELETE FROM perm_channel_groups WHERE perm_id = :old_perm_name: AND EXISTS (SELECT 1 FROM perm_channel_groups n WHERE n.server_id = perm_channel_groups.server_id AND n.id1 = perm_channel_groups.id1 AND n.id2 = perm_channel_groups.id2 AND n.perm_id = :new_perm_name:);
UPDATE perm_channel_groups SET perm_id = :new_perm_name: WHERE perm_id = :old_perm_name:;
DELETE FROM perm_client WHERE perm_id = :old_perm_name: AND EXISTS (SELECT 1 FROM perm_client n WHERE n.server_id = perm_client.server_id AND n.id1 = perm_client.id1 AND n.id2 = perm_client.id2 AND n.perm_id = :new_perm_name:);
UPDATE perm_client SET perm_id = :new_perm_name: WHERE perm_id = :old_perm_name:;
DELETE FROM perm_channel WHERE perm_id = :old_perm_name: AND EXISTS (SELECT 1 FROM perm_channel n WHERE n.server_id = perm_channel.server_id AND n.id1 = perm_channel.id1 AND n.id2 = perm_channel.id2 AND n.perm_id = :new_perm_name:);
UPDATE perm_channel SET perm_id = :new_perm_name: WHERE perm_id = :old_perm_name:;
DELETE FROM perm_channel_clients WHERE perm_id = :old_perm_name: AND EXISTS (SELECT 1 FROM perm_channel_clients n WHERE n.server_id = perm_channel_clients.server_id AND n.id1 = perm_channel_clients.id1 AND n.id2 = perm_channel_clients.id2 AND n.perm_id = :new_perm_name:);
UPDATE perm_channel_clients SET perm_id = :new_perm_name: WHERE perm_id = :old_perm_name:;
