# One test program per folder; ctest runs every test case in a process of its own, so the
# process-wide singletons never carry over from one case to the next.
#
#   obx5_add_tests(target LABEL labels SOURCES ... LIBS ... [DB])
#
# DB: the cases need the private MariaDB server of tests/db (the CTest fixture "db") and get
# obx5::test_database; see obx5_db_tests.
function(obx5_add_tests target)
  cmake_parse_arguments(ARG "DB" "" "LABEL;SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(ARG_DB)
    obx5_db_tests(${target} LABEL "${ARG_LABEL}")
  else()
    # The labels are set apart: a list here would split into stray property names.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    obx5_label_tests(${target} "${ARG_LABEL}")
  endif()
endfunction()

# Sets the labels of every discovered case once the cases (the list ${target}_TESTS) have
# been included.
function(obx5_label_tests target labels)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# The private server's files (tests/db/mariadb.sh) and what a test program needs to find it.
set(OBX5_TEST_DB_DIR ${CMAKE_BINARY_DIR}/tests/db/server)
set(OBX5_TEST_DB_DEFINITIONS
  OBX5_TEST_DB_ENV="${OBX5_TEST_DB_DIR}/env"
  OBX5_SCHEMA_SQL="${PROJECT_SOURCE_DIR}/sql/schema.sql")

# For a test executable that has not been discovered yet (obx5_add_tests ... DB calls it):
# links TestDatabase, defines OBX5_TEST_DB_ENV and OBX5_SCHEMA_SQL, and discovers its cases
# with FIXTURES_REQUIRED db, so ctest starts the server first, even for ctest -R one_case.
function(obx5_db_tests target)
  cmake_parse_arguments(ARG "" "" "LABEL" ${ARGN})
  target_link_libraries(${target} PRIVATE obx5::test_database)
  target_compile_definitions(${target} PRIVATE ${OBX5_TEST_DB_DEFINITIONS})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED db)
  obx5_label_tests(${target} "${ARG_LABEL}")
endfunction()
