# The incoming side's transaction pieces: parsed command lines and their dispatch,
# the DSN parameter decoders and the recipients of one transaction.
postvane_module(smtpserver
  SOURCES
    command.cpp
    methods.cpp
    decoders.cpp
    recipients.cpp
  DEPS pv_smtp pv_email pv_mime pv_base)
