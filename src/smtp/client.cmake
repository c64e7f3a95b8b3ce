# The outgoing SMTP connection: runs on the worker threads, loads content through the
# message loader.
postvane_module(smtpclient
  SOURCES
    client/client.cpp
  DEPS pv_smtp pv_pluginrunner pv_emailloader pv_threads pv_dkimkeys pv_capacity pv_result pv_mailmessage pv_events pv_network pv_openssl pv_base pv_libev)
