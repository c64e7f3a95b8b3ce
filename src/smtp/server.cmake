# The incoming side's transaction pieces: parsed command lines and their dispatch,
# the DSN parameter decoders, the recipients of one transaction, and the transaction
# itself with the checks of a received message.
postvane_module(smtpserver
  SOURCES
    transaction/command.cpp
    transaction/methods.cpp
    transaction/decoders.cpp
    transaction/recipients.cpp
    transaction/checkresults.cpp
    transaction/lookups.cpp
    transaction/incoming.cpp
  DEPS pv_smtp pv_emailnotify pv_emailreceived pv_email pv_status pv_config pv_dkim pv_mail pv_dns pv_mime pv_base)
# The incoming session: the server shared by the worker threads, one receiver per
# connection (driving the incoming transaction) and the PROXY header reader.
postvane_module(smtpsession
  SOURCES
    server/server.cpp
    server/receiver.cpp
    server/proxyprefix.cpp
  DEPS pv_smtpserver pv_pluginrunner pv_emailreceived pv_threads pv_rabbit pv_smtp pv_status pv_local pv_email pv_mime pv_network pv_base pv_libev)
