# The configuration loader: snapshots and their atomic holders, the loader thread with
# its reload scheduling, and the broker connection of one load.
postvane_module(database_loader
  SOURCES
    rabbit.cpp
    loader.cpp
  DEPS pv_webpush pv_local pv_responses pv_rewrites pv_dkimkeys pv_database pv_capacity pv_sql pv_rabbit pv_config pv_amqp pv_dns pv_base pv_libev)
