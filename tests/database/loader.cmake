# Update flags, the row hash and the atomic holder.
postvane_test(database_values
  SOURCES values_test.cpp
  DEPS pv_database_loader)

# The loader on every engine: SQLite in a temporary directory, PostgreSQL and MariaDB
# from their fixtures (registered in tests/sql). Each engine's cases take that server's
# fixture and lock.
postvane_fixture_env(database_postgresql_env postgresql)
postvane_fixture_env(database_mariadb_env mariadb)
add_executable(test_database_loader loader_test.cpp)
target_include_directories(test_database_loader PRIVATE ${CMAKE_SOURCE_DIR}/tests/sql ${CMAKE_SOURCE_DIR}/tests/rabbit)
target_link_libraries(test_database_loader PRIVATE pv_options pv_testsupport pv_database_loader
  GTest::gtest GTest::gmock GTest::gtest_main)
postvane_suite_tests(test_database_loader OTHER_THAN postgresql mysql
  PROPERTIES TIMEOUT 120)
postvane_suite_tests(test_database_loader VARIANT postgresql
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED postgresql RESOURCE_LOCK postgresql-database
  ENVIRONMENT ${database_postgresql_env})
postvane_suite_tests(test_database_loader VARIANT mysql
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED mariadb RESOURCE_LOCK mariadb-database
  ENVIRONMENT ${database_mariadb_env})

# The broker connection of a load against the private broker (fixture in tests/amqp).
postvane_fixture_env(database_rabbitmq_env rabbitmq)
postvane_test(database_broker
  SOURCES broker_test.cpp
  DEPS pv_database_loader
  PROPERTIES FIXTURES_REQUIRED rabbitmq ENVIRONMENT ${database_rabbitmq_env})
target_include_directories(test_database_broker PRIVATE ${CMAKE_SOURCE_DIR}/tests/rabbit)
target_compile_definitions(test_database_broker PRIVATE BUILD_DIR="${CMAKE_BINARY_DIR}")
