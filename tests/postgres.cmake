# Tests against a throw-away PostgreSQL server (tests/postgres/): each program starts one server
# for all of its tests (postgres_server.h), so each program is one test entry rather than one
# per test case, which would start a server for every case.
file(GLOB OSTREL_PG_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/postgres/*_test.cc)
foreach(source ${OSTREL_PG_TEST_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  ostrel_test_settings(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/postgres)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS postgres)
endforeach()
# The command's round trip through PostgreSQL runs the built ostrel binary.
foreach(pg_cli_test postgres_backend_test postgres_bulk_test)
  if(TARGET ostrel_cli AND TARGET ${pg_cli_test})
    target_compile_definitions(${pg_cli_test} PRIVATE OSTREL_CLI_PATH="$<TARGET_FILE:ostrel_cli>")
    add_dependencies(${pg_cli_test} ostrel_cli)
  endif()
endforeach()
