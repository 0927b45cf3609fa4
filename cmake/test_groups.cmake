# Writes the ctest tests of a GoogleTest program as groups: the tests of
# one suite run in one process, at most GROUP of them, where one process per
# test spends more on starting (the sanitizers' set-up and leak scan, or the
# emulator's) than on most tests.
#
# Run with cmake -P after the program is built:
#   EXECUTABLE  the test program
#   EMULATOR    the words that run it, if any (a cross build's emulator)
#   PREFIX      put before each test's name
#   FILTER      a --gtest_filter the tests are listed with
#   ENVIRONMENT the tests' environment (a list)
#   WORKDIR     the folder they run in
#   GROUP       the most tests in one group
#   HEAVY       a regular expression of suites whose tests each take
#               seconds (every image read whole): groups of HEAVY_GROUP,
#               started first
#   OUTPUT      the ctest file written
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
set(list_args --gtest_list_tests)
if(FILTER)
  list(APPEND list_args "--gtest_filter=${FILTER}")
endif()
execute_process(COMMAND ${emulator} "${EXECUTABLE}" ${list_args}
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 300)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXECUTABLE} failed: ${status}\n${listing}")
endif()

# Suites are the lines "Suite." (maybe with a "# TypeParam" note), their
# tests the indented lines after them (maybe with a "# GetParam()" note).
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(tests_${key})
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND tests_${key} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

set(out "# Written by cmake/test_groups.cmake from ${EXECUTABLE}'s own list.\n")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH tests_${key} count)
  if(count EQUAL 0)
    continue()
  endif()
  set(most ${GROUP})
  set(weight 1)
  if(HEAVY AND suite MATCHES "${HEAVY}")
    set(most ${HEAVY_GROUP})
    set(weight 20)
  endif()
  math(EXPR groups "(${count} + ${most} - 1) / ${most}")
  math(EXPR last "${groups} - 1")
  foreach(g RANGE ${last})
    math(EXPR first "${g} * ${count} / ${groups}")
    math(EXPR end "(${g} + 1) * ${count} / ${groups}")
    math(EXPR size "${end} - ${first}")
    math(EXPR cost "${size} * ${weight}")
    list(SUBLIST tests_${key} ${first} ${size} members)
    list(JOIN members ":" filter)
    set(name "${PREFIX}${suite}")
    if(groups GREATER 1)
      math(EXPR number "${g} + 1")
      set(name "${name}#${number}")
    endif()
    set(command "")
    foreach(word IN LISTS emulator)
      string(APPEND command " [==[${word}]==]")
    endforeach()
    string(APPEND out "add_test([==[${name}]==]${command} [==[${EXECUTABLE}]==] "
                      "[==[--gtest_filter=${filter}]==])\n"
                      "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost} "
                      "WORKING_DIRECTORY [==[${WORKDIR}]==] ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
  endforeach()
endforeach()
file(WRITE "${OUTPUT}" "${out}")
