UPDATE clients SET client_nickname = :client_nickname: WHERE server_id = :server_id: AND client_id = :client_id:;
