SELECT client_id, client_nickname, client_lastconnected, client_totalconnections,
 client_month_upload, client_total_upload, client_month_download, client_total_download, client_lastip
 FROM clients WHERE server_id = :server_id: AND client_unique_id = :client_unique_id: ORDER BY client_id;
