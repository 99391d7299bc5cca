-- pattern: LIKE with "%" and "_", without an escape character.
SELECT client_id, ident, value FROM custom_fields
 WHERE server_id = :server_id: AND ident = :ident: AND value LIKE :pattern:
 ORDER BY client_id;
