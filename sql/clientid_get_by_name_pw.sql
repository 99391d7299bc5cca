-- A ServerQuery login: the account whose login name and stored password
-- both match. Both values are bound as quoted text.
SELECT client_id, client_unique_id, client_nickname, server_id FROM clients
 WHERE client_login_name = :client_login_name: AND client_login_password = :client_login_password:
 ORDER BY client_id;
