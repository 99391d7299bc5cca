-- Every stored client of a server as (id, ident, value) rows, ordered by the
-- client database id: the client row's own fields first, then its
-- properties.
SELECT id, ident, value FROM (
  SELECT client_id AS id, 0 AS part, 'client_unique_id' AS ident, client_unique_id AS value
    FROM clients WHERE server_id = :server_id:
  UNION ALL SELECT client_id, 1, 'client_nickname', client_nickname FROM clients WHERE server_id = :server_id:
  UNION ALL SELECT client_id, 2, 'client_lastconnected', CAST(client_lastconnected AS CHAR)
    FROM clients WHERE server_id = :server_id:
  UNION ALL SELECT client_id, 3, 'client_totalconnections', CAST(client_totalconnections AS CHAR)
    FROM clients WHERE server_id = :server_id:
  UNION ALL SELECT p.id, 4, p.ident, p.value FROM client_properties p
    JOIN clients c ON c.client_id = p.id AND c.server_id = p.server_id WHERE p.server_id = :server_id:
) AS client_rows ORDER BY id, part, ident;
