# The report readers; Python's email package makes the standard report fixtures and
# reads them as the independent peer.
postvane_test(mailreport
  SOURCES report_readers_test.cpp
  DEPS pv_mailreport)
target_compile_definitions(test_mailreport PRIVATE POSTVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
