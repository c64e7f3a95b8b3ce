# The saver on every engine: SQLite in a temporary directory, PostgreSQL and MariaDB from
# their fixtures (registered in tests/sql), each with that server's fixture and lock.
add_executable(test_database_saver saver_test.cpp)
target_include_directories(test_database_saver PRIVATE ${CMAKE_SOURCE_DIR}/tests/sql ${CMAKE_SOURCE_DIR}/tests/rabbit)
target_link_libraries(test_database_saver PRIVATE pv_options pv_testsupport pv_database_saver
  GTest::gtest GTest::gmock GTest::gtest_main)
postvane_suite_tests(test_database_saver OTHER_THAN postgresql mysql
  PROPERTIES TIMEOUT 120)
postvane_suite_tests(test_database_saver VARIANT postgresql
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED postgresql RESOURCE_LOCK postgresql-database
  ENVIRONMENT ${database_postgresql_env})
postvane_suite_tests(test_database_saver VARIANT mysql
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED mariadb RESOURCE_LOCK mariadb-database
  ENVIRONMENT ${database_mariadb_env})
