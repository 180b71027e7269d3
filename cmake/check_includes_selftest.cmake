# Shows that check_includes.cmake fails for what it must refuse and passes
# what it must allow, on a small tree written here.
#
#   cmake -DCHECKER=<check_includes.cmake> -DWORK=<scratch folder> -P check_includes_selftest.cmake
cmake_minimum_required(VERSION 3.22)

set(tree "${WORK}/check_includes_tree")
file(REMOVE_RECURSE "${tree}")

# Allowed: standard headers, project headers by folder or by include path,
# and anything in a platform implementation folder.
file(WRITE "${tree}/shared/good.cpp"
     "#include \"good.h\"\n#include <stdio.h>\n#include <vector>\n#  include \"plat_thing.h\"\n"
     "// #include <unistd.h> in a comment is no include\n")
file(WRITE "${tree}/shared/good.h" "#include <stddef.h>\n")
file(WRITE "${tree}/platform/plat_thing.h" "#include <stdint.h>\n")
file(WRITE "${tree}/platform/posix/plat_thing.cpp" "#include \"plat_thing.h\"\n#include <unistd.h>\n#include <sys/socket.h>\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -P "${CHECKER}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a clean tree was refused:\n${out}${err}")
endif()

# Refused: system headers outside the platform implementations, in the
# platform interface too, quoted system headers, and computed includes.
file(WRITE "${tree}/shared/bad.cpp"
     "#include <unistd.h>\n#include \"sys/socket.h\"\n#include HEADER_NAME\n#include <vector>\n")
file(WRITE "${tree}/platform/plat_bad.h" "#include <poll.h>\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -P "${CHECKER}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "a tree with system headers passed:\n${text}")
endif()
foreach(expected
        "shared/bad.cpp:1: <unistd.h> is not an ISO C or C++ standard header"
        "shared/bad.cpp:2: \"sys/socket.h\" is not a header of this tree"
        "shared/bad.cpp:3: only #include <standard header>"
        "platform/plat_bad.h:1: <poll.h> is not an ISO C or C++ standard header"
        "check_includes: 4 include(s)")
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the checker's report: ${expected}\n${text}")
  endif()
endforeach()
file(REMOVE_RECURSE "${tree}")
message("check_includes self-test: 2 trees judged as expected")
