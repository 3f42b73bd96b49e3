# Shared build settings and helpers for every Tessel target.

find_package(Threads REQUIRED)

set(TESSEL_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Debian's python3, which owns the python3-* packages the tests use")

set(TESSEL_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
if(TESSEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TESSEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# A sanitized program runs several times slower than the normal one (the
# thread sanitizer most), so a sanitizer build scales every test's own
# timeout by this factor; the normal build keeps the timeouts as written.
if(TESSEL_SANITIZE STREQUAL "address")
  set(tessel_timeout_factor 3)
elseif(TESSEL_SANITIZE STREQUAL "thread")
  set(tessel_timeout_factor 5)
else()
  set(tessel_timeout_factor 1)
endif()
set(TESSEL_SANITIZER_TIMEOUT_FACTOR ${tessel_timeout_factor} CACHE STRING
    "Factor for the tests' timeouts in a sanitizer build")

# Gives a test its sanitizer's run-time options: LSAN_OPTIONS with
# cmake/sanitizers/lsan.supp in the address build (leaks inside system
# libraries that cache for the life of the process) and UBSAN_OPTIONS that
# make undefined behaviour fail the test, TSAN_OPTIONS with
# cmake/sanitizers/tsan.supp in the thread build. A module that needs a file
# of its own appends its TSAN_OPTIONS afterwards, which then wins. Call it
# after any set_tests_properties(... ENVIRONMENT ... TIMEOUT ...) of the
# test: in a sanitizer build it also scales the test's timeout.
function(tessel_sanitizer_environment test)
  if(TESSEL_SANITIZE)
    get_test_property(${test} TIMEOUT timeout)
    if(timeout)
      math(EXPR timeout "${timeout} * ${TESSEL_SANITIZER_TIMEOUT_FACTOR}")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
    endif()
  endif()
  if(TESSEL_SANITIZE STREQUAL "address")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                 "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/sanitizers/lsan.supp")
    # Undefined behaviour is only printed by default; it fails the test here.
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                 "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  elseif(TESSEL_SANITIZE STREQUAL "thread")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                 "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/sanitizers/tsan.supp")
  endif()
endfunction()

set(TESSEL_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# Applies the project's warnings to a target.
function(tessel_warnings target)
  target_compile_options(${target} PRIVATE ${TESSEL_WARNINGS})
endfunction()

# A shared library that exports only what its sources mark for export.
function(tessel_shared_library target)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  tessel_warnings(${target})
endfunction()

# A GoogleTest program run by CTest as one test.
#   tessel_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#                [ZONES [ZONE_FILTER pattern]])
# ZONES: the program holds time-dependent tests, so it runs in three time
# zones: as "name" in UTC, as "name_tz_shanghai" eight hours east (no
# daylight saving) and as "name_tz_newyork" west of UTC (with daylight
# saving). ZONE_FILTER (a --gtest_filter pattern) limits the two runs outside
# UTC to the time-dependent tests.
function(tessel_gtest)
  cmake_parse_arguments(T "ZONES" "NAME;TIMEOUT;ZONE_FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  tessel_warnings(${T_NAME})
  if(NOT T_ZONES)
    tessel_gtest_register(${T_NAME} "" "" "${T_LABELS}" "${T_TIMEOUT}")
    return()
  endif()
  tessel_gtest_register(${T_NAME} "" "TZ=UTC" "${T_LABELS}" "${T_TIMEOUT}")
  set(filter "")
  if(T_ZONE_FILTER)
    set(filter "--gtest_filter=${T_ZONE_FILTER}")
  endif()
  tessel_gtest_register(${T_NAME}_tz_shanghai "${filter}" "TZ=Asia/Shanghai" "${T_LABELS}" "${T_TIMEOUT}")
  tessel_gtest_register(${T_NAME}_tz_newyork "${filter}" "TZ=America/New_York" "${T_LABELS}" "${T_TIMEOUT}")
endfunction()

# One CTest test of the GoogleTest program whose target is named like the
# test up to its zone suffix.
function(tessel_gtest_register test filter zone labels timeout)
  string(REGEX REPLACE "_tz_[a-z]+$" "" program ${test})
  add_test(NAME ${test} COMMAND ${program} ${filter})
  # Each property is set on its own: a list value passed through a variable
  # would be split into separate arguments.
  set_tests_properties(${test} PROPERTIES
    ENVIRONMENT "TESSEL_PYTHON=${TESSEL_PYTHON};QT_QPA_PLATFORM=offscreen")
  if(zone)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "${zone}")
  endif()
  if(labels)
    set_tests_properties(${test} PROPERTIES LABELS "${labels}")
  endif()
  if(timeout)
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
  endif()
  tessel_sanitizer_environment(${test})
endfunction()

find_package(GTest REQUIRED)

# Stops configuring unless the cache value VAR holds exactly COUNT printable
# characters other than a quote, a backslash or a semicolon (built-in keys
# and codes end up in generated C++ string literals).
function(tessel_require_printable var count)
  string(REPEAT "[]!#-:<-[^-~]" ${count} pattern)
  if(NOT ${var} MATCHES "^${pattern}$")
    message(FATAL_ERROR "${var} must be ${count} printable characters other than a quote, a backslash or a semicolon")
  endif()
endfunction()
