# The saver: run-time state of the delivery tree written back on a "database-saver"
# thread.
postvane_module(database_saver
  SOURCES
    saver.cpp
  DEPS pv_database_loader pv_database pv_sql pv_config pv_amqp pv_dns pv_base pv_libev)
