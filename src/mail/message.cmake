# The editable mail message: base, content model, bodies, attachments, embedded parts.
postvane_module(mailmessage
  SOURCES
    message.cpp
    messagehtml.cpp
    messagesign.cpp
    keys.cpp
  DEPS pv_dkim pv_mime pv_responsive pv_dynamic pv_base)
