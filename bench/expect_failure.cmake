# Runs a benchmark that is made to fail (COMMAND, a ;-list) and passes only when it exits non-zero
# and its output names the reason (EXPECT, a regular expression): a failing bench never reads as
# a pass or as a figure.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(rc EQUAL 0)
  message(FATAL_ERROR "the bench exited 0 although its reference failed:\n${out}\n${err}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "the bench exited with ${rc} but did not say why (expected /${EXPECT}/):\n${out}\n${err}")
endif()
string(REGEX MATCH "[^\n]*FAILED[^\n]*" line "${err}")
message(STATUS "exit ${rc}: ${line}")
