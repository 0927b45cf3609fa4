# Fails when an object of the two shared libraries (libveskkern,
# libveskmods and the units both link) refers to a way of ending the host
# program: exit and its kin, abort, the fatal stop (vesk_fatal, the host's
# vesk_exit), the host runtime's error and allocation helpers that end the
# program on failure (vesk_util_error, xmalloc and its family), and the C++
# ways to an unhandled exception (a throwing new, the standard library's
# throw helpers, throw and terminate). Every failure in the libraries is
# the operation's error. The few units that may name one of these say why
# in `allowed` below.
# Run with -DNM=... -DOBJECTS=<a file naming one object a line>.

set(ends
  exit _exit _Exit quick_exit abort __assert_fail __assert_perror_fail
  vesk_exit vesk_fatal vesk_util_error
  xmalloc xcalloc xresize xstrdup xasprintf
  _ZSt9terminatev __cxa_throw __cxa_rethrow
  _Znwm _Znam _ZnwmSt11align_val_t _ZnamSt11align_val_t)
# The standard library's throwing helpers (std::__throw_bad_alloc ...).
set(ends_pattern "^_ZSt[0-9]+__throw_")

# UNIT (the source path as the object's name gives it): names it may use.
set(allowed
  # vesk_fatal itself, kept for host programs: no object calls it (the
  # check of vesk_fatal shows that).
  "kern/fatal.cc: vesk_exit"
  # The child after a fork, which is not the host program: it becomes the
  # program to run or ends.
  "osdep/exec.cc: _exit"
  # Its handle tables grow inside try blocks that take std::bad_alloc as a
  # failed operation.
  "lib/gcry.cc: _Znwm __cxa_rethrow ^_ZSt[0-9]+__throw_")

file(STRINGS ${OBJECTS} objects)
list(LENGTH objects count)
# An empty list proves nothing.
if(count LESS 100)
  message(FATAL_ERROR "${OBJECTS}: only ${count} objects")
endif()

set(problems "")
foreach(object ${objects})
  # CMakeFiles/TARGET.dir/UNIT.o, UNIT as the source tree (or the build
  # tree, for generated sources) names it.
  string(REGEX REPLACE "^.*/CMakeFiles/[^/]+\\.dir/" "" unit "${object}")
  string(REGEX REPLACE "\\.o(bj)?$" "" unit "${unit}")
  set(may "")
  foreach(entry ${allowed})
    if(entry MATCHES "^([^:]+): (.*)$" AND unit STREQUAL CMAKE_MATCH_1)
      string(REPLACE " " ";" may "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  execute_process(COMMAND ${NM} --undefined-only --format=just-symbols ${object}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REGEX MATCHALL "[^\n]+" names "${listing}")
  set(found "")
  foreach(name ${names})
    set(ending FALSE)
    list(FIND ends "${name}" at)
    if(NOT at EQUAL -1 OR name MATCHES "${ends_pattern}")
      set(ending TRUE)
      foreach(m ${may})
        if(name STREQUAL m OR (m MATCHES "^\\^" AND name MATCHES "${m}"))
          set(ending FALSE)
        endif()
      endforeach()
    endif()
    if(ending)
      list(APPEND found ${name})
    endif()
  endforeach()
  if(found)
    list(JOIN found " " found)
    string(APPEND problems "  ${unit}: ${found}\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "objects of the libraries refer to ways of ending the host program "
                      "(make each failure the operation's error):\n${problems}")
endif()
message(STATUS "${count} objects of the libraries: none can end the host program")
