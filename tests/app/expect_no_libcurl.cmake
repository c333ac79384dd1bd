# cmake -DPROGRAMS="a;b" -P this: fails when a program names libcurl among the
# libraries it needs at start (it loads libcurl on its first request).
find_program(readelf NAMES readelf REQUIRED)
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${readelf} --dynamic ${program}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "readelf could not read ${program}: ${err}")
  endif()
  if(NOT out MATCHES "NEEDED")
    message(FATAL_ERROR "${program} names no library at all: is it dynamic?\n${out}")
  endif()
  if(out MATCHES "libcurl")
    message(FATAL_ERROR "${program} loads libcurl at start:\n${out}")
  endif()
endforeach()
