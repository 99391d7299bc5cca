-- The session reads a backslash in a LIKE pattern as its escape: doubled,
-- it stands for itself.
-- field: client_unique_id or client_nickname, chosen by the server; the
-- pattern is LIKE with "%" and "_", without an escape character, and
-- ignores the case of ASCII letters.
SELECT client_id, client_unique_id, client_nickname, client_lastconnected, client_totalconnections, client_lastip
 FROM clients WHERE server_id = :server_id: AND LOWER(:field:) LIKE LOWER(REPLACE(:field_value:, '\', '\\'))
 ORDER BY client_id;
