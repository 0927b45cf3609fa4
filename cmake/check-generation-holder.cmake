# Fails when code of the libraries reads a disk's write generation
# (vesk_disk_generation, or where a handle points at it: its
# write_generation) anywhere but in its holder, kern/disk_stamp.h: a
# store or a handle that keeps what it learnt from a disk keeps a
# vesk::disk_stamp, and so follows the one rule that header states. The
# host program's services (host/, whose disk core counts the generations)
# are no part of the libraries.
# Run with -DSOURCE=<the source tree>.
set(readers "")
foreach(dir kern lib disk partmap osdep fs io script commands video font loader efi util)
  file(GLOB_RECURSE files ${SOURCE}/${dir}/*.cc ${SOURCE}/${dir}/*.h)
  foreach(file ${files})
    if(NOT file STREQUAL "${SOURCE}/kern/disk_stamp.h")
      file(STRINGS ${file} lines REGEX "vesk_disk_generation[ \t]*\\(|write_generation")
      if(lines)
        list(APPEND readers ${file})
      endif()
    endif()
  endforeach()
endforeach()
if(readers)
  list(JOIN readers "\n  " readers)
  message(FATAL_ERROR "a disk's write generation read outside kern/disk_stamp.h (keep a "
                      "vesk::disk_stamp instead):\n  ${readers}")
endif()
