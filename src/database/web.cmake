# The configuration database as the management interface writes it: statements that
# name the snapshot parts they change, announced when the connection goes.
postvane_module(database_web
  SOURCES webconnection.cpp
  DEPS pv_webcontext pv_sql pv_database_loader)
