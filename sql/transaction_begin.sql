-- Opens the transaction of a change that takes several statements.
BEGIN;
