-- The group row goes last: its count tells whether the group existed.
DELETE FROM :tableperms: WHERE id1 = :group_id: AND id2 = 0;
DELETE FROM :tablemembers: WHERE group_id = :group_id:;
DELETE FROM :tablegroup: WHERE group_id = :group_id:;
