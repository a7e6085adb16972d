# The name the dynamic loader knows a shared library by: its soname when
# objdump can read one, else its file name.
function(kavri_soname library out_var)
  get_filename_component(real "${library}" REALPATH)
  get_filename_component(name "${real}" NAME)
  if(CMAKE_OBJDUMP)
    execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${real}" OUTPUT_VARIABLE headers ERROR_QUIET RESULT_VARIABLE result)
    if(result EQUAL 0 AND headers MATCHES "SONAME +([^ \n]+)")
      set(name "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out_var} "${name}" PARENT_SCOPE)
endfunction()
