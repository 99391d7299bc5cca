-- An instance ServerQuery login: a client of server 0 of its own.
INSERT INTO clients (server_id, client_unique_id, client_nickname, client_login_name, client_login_password)
 VALUES (0, :client_unique_id:, :client_login_name:, :client_login_name:, :client_login_password:)
-> client_id;
