# Loading a message's mail message on a worker thread, with personalisation.
postvane_module(emailloader
  SOURCES
    loader/personalized.cpp
    loader/loader.cpp
  DEPS pv_email pv_responsive_resources pv_threads pv_result pv_template pv_storage pv_mailmessage pv_base)
