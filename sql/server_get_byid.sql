SELECT server_id, server_port, server_autostart, server_machine_id,
 server_month_upload, server_month_download, server_total_upload, server_total_download
 FROM servers WHERE server_id = :server_id:;
