# Runs the example program (cmake -DPROGRAM=... -DEXPECTED=... [-DFOLDER=...]
# -P RunExample.cmake) and fails unless it ends with 0 and prints exactly the
# expected text. A FOLDER is emptied first, so that every run starts fresh.
if(DEFINED FOLDER)
  file(REMOVE_RECURSE "${FOLDER}")
  set(_arguments "${FOLDER}")
endif()
execute_process(COMMAND "${PROGRAM}" ${_arguments} OUTPUT_VARIABLE _output ERROR_VARIABLE _errors
                RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "The example ended with ${_result}:\n${_errors}\nOutput:\n${_output}")
endif()
file(READ "${EXPECTED}" _expected)
if(NOT _output STREQUAL _expected)
  message(FATAL_ERROR "The example printed:\n${_output}\nExpected:\n${_expected}")
endif()
if(DEFINED FOLDER AND NOT EXISTS "${FOLDER}/shop.qlbd")
  message(FATAL_ERROR "No database in ${FOLDER}")
endif()
