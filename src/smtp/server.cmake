# The incoming side's transaction pieces: parsed command lines and their dispatch,
# the DSN parameter decoders and the recipients of one transaction.
postvane_module(smtpserver
  SOURCES
    command.cpp
    methods.cpp
    decoders.cpp
    recipients.cpp
  DEPS pv_smtp pv_email pv_mime pv_base)
# The incoming session: the server shared by the worker threads, one receiver per
# connection, the PROXY header reader and the hand-over of complete messages.
postvane_module(smtpsession
  SOURCES
    server.cpp
    receiver.cpp
    proxyprefix.cpp
    handover.cpp
  DEPS pv_smtpserver pv_emailreceived pv_threads pv_rabbit pv_smtp pv_status pv_local pv_email pv_mime pv_network pv_base pv_libev)
