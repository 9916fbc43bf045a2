# Writes the linker options (one a line, for "-Wl,@file") that make a program give a module
# what the module takes from it: every C++ symbol the module leaves undefined is linked into the
# program (--undefined) and exported (--export-dynamic-symbol), and so is every inline object the
# module holds a copy of (a function's static, a type's info), so that the module and the
# program share one. Usage: cmake -DNM=nm -DMODULE=file.so -DOUT=file -P module_imports.cmake
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE}
  OUTPUT_VARIABLE undefined RESULT_VARIABLE failed_undefined)
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${MODULE}
  OUTPUT_VARIABLE defined RESULT_VARIABLE failed_defined)
if(failed_undefined OR failed_defined)
  message(FATAL_ERROR "module_imports: ${NM} cannot read ${MODULE}")
endif()
set(options "")
string(REPLACE "\n" ";" undefined "${undefined}")
foreach(line IN LISTS undefined)
  if(line MATCHES "^(_Z[^ @]*)[@ ]")
    string(APPEND options "--undefined=${CMAKE_MATCH_1}\n--export-dynamic-symbol=${CMAKE_MATCH_1}\n")
  endif()
endforeach()
string(REPLACE "\n" ";" defined "${defined}")
foreach(line IN LISTS defined)
  if(line MATCHES "^(_Z[^ @]*) [uV] ")
    string(APPEND options "--export-dynamic-symbol=${CMAKE_MATCH_1}\n")
  endif()
endforeach()
# Unchanged text leaves the file's time alone, so the program is not linked again for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL options)
    return()
  endif()
endif()
file(WRITE ${OUT} "${options}")
