-- The monthly traffic counters of every client of one server start over.
UPDATE clients SET client_month_upload = 0, client_month_download = 0 WHERE server_id = :server_id:;
