# Writes a linker dynamic list of the symbols a module leaves undefined.
# Usage: cmake -DNM=<nm> -DMODULE=<module.so> -DOUTPUT=<list> -P dynamic_list.cmake
# The list is rewritten only when it changes, so that the executable is not
# linked again for nothing.
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(text "{\n")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ @]+" name "${line}")
  if(name)
    string(APPEND text "  \"${name}\";\n")
  endif()
endforeach()
string(APPEND text "};\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
