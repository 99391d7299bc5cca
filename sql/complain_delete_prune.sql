-- Complaints made at or before the cut-off, as the server forgets them.
DELETE FROM complains WHERE server_id = :server_id: AND complain_timestamp <= :timestamp:;
