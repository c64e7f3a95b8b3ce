# The report readers; Python's email package makes the standard report fixtures and
# reads them as the independent peer.
postvane_test(mailreport
  SOURCES report_readers_test.cpp
  DEPS pv_mailreport)
target_compile_definitions(test_mailreport PRIVATE POSTVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Recognition and DMARC aggregate reports: Mail::DMARC (Perl) writes the report XML,
# Python's gzip and zipfile pack it at test time.
postvane_test(mailreport_recognition
  SOURCES report_recognition_test.cpp dmarc_report_test.cpp
  DEPS pv_mailreport)
target_compile_definitions(test_mailreport_recognition PRIVATE POSTVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
