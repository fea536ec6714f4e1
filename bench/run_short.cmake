# Runs one bench program in its short mode for CTest: it passes when the
# program ends with status 0 and its output holds the figures' last line
# (REGEX). Nothing about the figures' values is checked.
#   cmake -DCMD=<program;args> -DREGEX=<regex> -P run_short.cmake
execute_process(COMMAND ${CMD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the bench ended with ${rc}")
endif()
if(NOT out MATCHES "${REGEX}")
  message(FATAL_ERROR "the bench did not print its figures (${REGEX})")
endif()
