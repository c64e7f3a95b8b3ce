# The editable message; Python's email package reads what it writes.
postvane_test(mailmessage
  SOURCES message_test.cpp message_keys_test.cpp message_html_test.cpp message_sign_test.cpp
  DEPS pv_mailmessage)
# The final object checked by the distribution's DKIM and ARC verifiers, against the key
# records of the dkimdns fixture.
postvane_test(mailmessage_dns
  SOURCES message_dns_test.cpp
  DEPS pv_mailmessage
  PROPERTIES FIXTURES_REQUIRED dkimdns ENVIRONMENT ${dkimdns_env})
target_compile_definitions(test_mailmessage_dns PRIVATE POSTVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
