# The functions the public headers declare, which are the library's exported
# symbols. Included, it defines qxbt_header_functions(); run as a script with
# -DMODE=check -DHEADERS=<headers> -DLIBRARY=<libqxbt.so> -DNM=<nm>, it fails
# unless the library's dynamic symbols are exactly those functions.

# Sets `out` to the function names (QXBT_*, qxmCmd*) declared in the headers.
# Function pointer types and other typedefs are not functions.
function(qxbt_header_functions out)
  set(names "")
  foreach(header ${ARGN})
    file(READ ${header} text)
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
    string(REGEX REPLACE "//[^\n]*" " " text "${text}")
    string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" text "\n${text}")
    string(REGEX MATCHALL "[^;{}]*[^A-Za-z0-9_](QXBT_|qxmCmd)[A-Za-z0-9_]*[ \t\r\n]*\\("
           declarations "${text}")
    foreach(declaration ${declarations})
      if(declaration MATCHES "(^|[^A-Za-z0-9_])typedef[^A-Za-z0-9_]")
        continue()
      endif()
      string(REGEX REPLACE ".*[^A-Za-z0-9_]((QXBT_|qxmCmd)[A-Za-z0-9_]*)[ \t\r\n]*\\($" "\\1"
             name "${declaration}")
      list(APPEND names ${name})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND MODE STREQUAL "check")
  qxbt_header_functions(declared ${HEADERS})
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                  OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" lines "${listing}")
  set(exported "")
  foreach(line ${lines})
    if(line MATCHES "^([^ @]+)")
      list(APPEND exported ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES exported)
  list(SORT exported)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${declared} "")
  set(missing ${declared})
  list(REMOVE_ITEM missing ${exported} "")
  list(LENGTH declared n)
  message(STATUS "${n} functions declared in the public headers: ${declared}")
  if(extra)
    message(FATAL_ERROR "exported but not declared in the public headers: ${extra}")
  endif()
  if(missing)
    message(FATAL_ERROR "declared in the public headers but not exported: ${missing}")
  endif()
endif()
