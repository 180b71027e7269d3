# The platform boundary: outside src/platform, and in the platform headers
# that the rest of the code includes, every #include names an ISO C or C++
# standard header (<...>) or a project header ("..." naming a file under the
# checked tree). Only the implementations in src/platform/*/ (posix/ today)
# may include system headers. tests/ and bench/ are not checked: they may use
# POSIX to build fixtures and references.
#
#   cmake -DROOT=<source tree, normally src> -P check_includes.cmake
#
# Prints one line per violation and fails; prints a summary line and succeeds
# when there is none. A new project header or platform file needs no change
# here.
cmake_minimum_required(VERSION 3.22)

if(NOT DEFINED ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "check_includes: ROOT must name the source tree to check (got '${ROOT}')")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# ISO C17 headers.
set(iso_c_headers
  assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h math.h
  setjmp.h signal.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h stdio.h stdlib.h
  stdnoreturn.h string.h tgmath.h threads.h time.h uchar.h wchar.h wctype.h)
# ISO C++17 headers, the C library ones in their <cname> form included.
set(iso_cxx_headers
  algorithm any array atomic bitset cassert ccomplex cctype cerrno cfenv cfloat charconv chrono
  cinttypes ciso646 climits clocale cmath codecvt complex condition_variable csetjmp csignal
  cstdalign cstdarg cstdbool cstddef cstdint cstdio cstdlib cstring ctgmath ctime cuchar cwchar
  cwctype deque exception execution filesystem forward_list fstream functional future
  initializer_list iomanip ios iosfwd iostream istream iterator limits list locale map memory
  memory_resource mutex new numeric optional ostream queue random ratio regex scoped_allocator set
  shared_mutex sstream stack stdexcept streambuf string string_view strstream system_error thread
  tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector)
set(allowed_system_headers ${iso_c_headers} ${iso_cxx_headers})

file(GLOB_RECURSE all_files RELATIVE "${ROOT}" "${ROOT}/*")
set(checked_files "")
foreach(file IN LISTS all_files)
  if(NOT file MATCHES "\\.(h|hh|hpp|hxx|inc|c|cc|cpp|cxx)$")
    continue()
  endif()
  # The implementations of the platform layer: any file in a folder below
  # platform/. The headers directly in platform/ are its interface.
  if(file MATCHES "^platform/.+/")
    continue()
  endif()
  list(APPEND checked_files "${file}")
endforeach()

set(violations 0)
set(include_count 0)
foreach(file IN LISTS checked_files)
  file(STRINGS "${ROOT}/${file}" lines)
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*(include|include_next|import)([^a-z_].*)?$")
      continue()
    endif()
    math(EXPR include_count "${include_count} + 1")
    set(problem "")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      list(FIND allowed_system_headers "${header}" found)
      if(found EQUAL -1)
        set(problem "<${header}> is not an ISO C or C++ standard header")
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(header "${CMAKE_MATCH_1}")
      get_filename_component(dir "${file}" DIRECTORY)
      set(known FALSE)
      if(EXISTS "${ROOT}/${dir}/${header}")
        set(known TRUE)
      else()
        # The project's include folders are folders of this tree: a header
        # is known when some file of the tree ends in its path.
        string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" header_pattern "${header}")
        foreach(candidate IN LISTS all_files)
          if(candidate STREQUAL header OR candidate MATCHES "/${header_pattern}$")
            set(known TRUE)
            break()
          endif()
        endforeach()
      endif()
      # Protocol headers are generated at build time from a table of the tree.
      if(NOT known AND header MATCHES "^([a-z0-9_]+)_(records|protocol)\\.h$")
        set(tables ${all_files})
        list(FILTER tables INCLUDE REGEX "(^|/)${CMAKE_MATCH_1}_table\\.py$")
        if(tables)
          set(known TRUE)
        endif()
      endif()
      if(NOT known)
        set(problem "\"${header}\" is not a header of this tree")
      endif()
    else()
      set(problem "only #include <standard header> and #include \"project header\" are allowed")
    endif()
    if(problem)
      message("${file}:${line_number}: ${problem}")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH checked_files file_count)
if(violations GREATER 0)
  message(FATAL_ERROR "check_includes: ${violations} include(s) outside the platform layer name a system header "
                      "or an unknown file; move the call behind a header of src/platform (its implementation "
                      "goes in src/platform/posix/)")
endif()
message("check_includes: ${include_count} includes in ${file_count} files, all ISO C/C++ standard or project headers")
