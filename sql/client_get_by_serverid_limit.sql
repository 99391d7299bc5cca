-- One page of a server's stored clients with their stored description.
SELECT c.client_id, c.client_unique_id, c.client_nickname, c.client_created, c.client_lastconnected,
 c.client_totalconnections, COALESCE(p.value, '') AS client_description, c.client_lastip, c.client_login_name
 FROM clients c LEFT JOIN client_properties p ON p.server_id = c.server_id AND p.id = c.client_id
 AND p.string_id IS NULL AND p.ident = 'client_description'
 WHERE c.server_id = :server_id: ORDER BY c.client_id LIMIT :duration: OFFSET :start:;
