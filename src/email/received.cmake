# The documents of received messages and the table of x-pv- header properties.
postvane_module(emailreceived
  SOURCES
    received/properties.cpp
    received/received.cpp
  DEPS pv_email pv_mailreport pv_dkim pv_mime pv_base)
