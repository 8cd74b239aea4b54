--
-- PostgreSQL database dump
--
CREATE TABLE t (x int);
-- DB:restored
----------------------------------------------------------------------------------------------------
-- PostgreSQL database dump complete
