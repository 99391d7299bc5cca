-- Group kinds move to the scale of the later permission sets: administrator
-- groups 1 -> 50, moderator groups 2 -> 45, normal groups 3 -> 30, guest
-- groups 4 -> 15. Kinds 0 and 5 have no later counterpart and stay.
UPDATE perm_server_group SET perm_value = CASE perm_value WHEN 1 THEN 50 WHEN 2 THEN 45 WHEN 3 THEN 30 ELSE 15 END
 WHERE perm_id = 'i_group_auto_update_type' AND id2 = 0 AND perm_value IN (1, 2, 3, 4);
