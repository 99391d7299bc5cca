-- The session reads a backslash in a LIKE pattern as its escape: doubled,
-- it stands for itself.
-- pattern: LIKE with "%" and "_", without an escape character.
SELECT client_id, ident, value FROM custom_fields
 WHERE server_id = :server_id: AND ident = :ident: AND value LIKE REPLACE(:pattern:, '\', '\\')
 ORDER BY client_id;
