# Report readers: delivery status notifications, provider bounces, feedback reports,
# disposition notifications and returned messages.
postvane_module(mailreport
  SOURCES
    deliverystatus.cpp
    bounces.cpp
    feedback.cpp
  DEPS pv_mailmessage pv_mime pv_base)
