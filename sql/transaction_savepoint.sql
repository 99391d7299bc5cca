-- A transaction opened inside another one: undone alone by rolling back to it.
SAVEPOINT :name:;
