# Attempt outcomes with the retry decision, and delivery status notifications with the
# worker job that publishes them before the outcome.
postvane_module(emailnotify
  SOURCES
    notify/report.cpp
    notify/reporter.cpp
    notify/outcome.cpp
  DEPS pv_emailloader pv_email pv_result pv_status pv_threads pv_mailmessage pv_mime pv_dns pv_base)
