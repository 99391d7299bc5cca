UPDATE clients SET client_login_name = NULL, client_login_password = NULL
 WHERE server_id = :server_id: AND client_id = :client_id:;
