-- The monthly traffic counters of this machine's servers start over.
UPDATE servers SET server_month_upload = 0, server_month_download = 0 WHERE server_machine_id = :machine_id:;
