# The ferry shared library: the exported arq_ interface over ferry_core. Only
# the functions marked ARQ_API are visible.
tessel_shared_library(ferry arq_api.c)
target_include_directories(ferry PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(ferry PRIVATE ferry_core PUBLIC Threads::Threads)
# Nothing of the static core may leak into the export table.
target_link_options(ferry PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  tessel_gtest(NAME ferry_e2e_test
    SOURCES tests/e2e_test.cc tests/e2e_fault_test.cc tests/e2e_ws_client_test.cc
    LIBS ferry TIMEOUT 120)
  add_test(NAME ferry_exports
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:ferry> -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e_exports.cmake)
  # The same interface linked in whole, for the tests that reach inside an
  # instance or move its clock.
  add_library(ferry_static STATIC arq_api.c)
  target_link_libraries(ferry_static PUBLIC ferry_core)
  tessel_warnings(ferry_static)
  tessel_gtest(NAME ferry_instance_test SOURCES tests/instance_test.cc tests/instance_probe.c LIBS ferry_static TIMEOUT 120)
  foreach(t ferry_e2e_test ferry_instance_test)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ARQ_PROBE_ADDR=127.0.0.1")
  endforeach()
endif()
