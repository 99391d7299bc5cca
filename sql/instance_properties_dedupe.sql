-- Databases made by earlier versions kept the instance properties twice: the
-- defaults (string_id NULL) and the set saved under the empty machine id
-- (''). That set replaces the defaults it duplicates and becomes the rows
-- without a machine id. Run at every start of an existing database; it
-- changes nothing once done (and is the start's first write).
DELETE FROM instance_properties WHERE string_id IS NULL AND id = 0 AND server_id = 0
 AND ident IN (SELECT ident FROM (SELECT ident FROM instance_properties WHERE string_id = '') AS saved);
UPDATE instance_properties SET string_id = NULL WHERE string_id = '';
