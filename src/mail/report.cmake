# Report readers: delivery status notifications, provider bounces, feedback reports,
# disposition notifications, returned messages, DMARC aggregate reports, and the
# recognition of received reports.
postvane_module(mailreport
  SOURCES
    deliverystatus.cpp
    bounces.cpp
    feedback.cpp
    dmarcreport.cpp
    report.cpp
  DEPS pv_mailmessage pv_dynamic pv_mime pv_base)
