# The editable message; Python's email package reads what it writes.
postvane_test(mailmessage
  SOURCES message_test.cpp message_keys_test.cpp message_html_test.cpp message_sign_test.cpp
  DEPS pv_mailmessage)
