DELETE FROM complains WHERE server_id = :server_id: AND complain_to_client_id = :complain_to_client_id:;
