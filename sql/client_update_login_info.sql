UPDATE clients SET client_login_name = :client_login_name:, client_login_password = :client_login_password:
 WHERE server_id = :server_id: AND client_id = :client_id:;
