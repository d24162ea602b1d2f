# tarvik_program(<target> <sources>...): one executable of the system, linked
# with the support library and carrying the message table.
function(tarvik_program target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE zsupport zmsgtable)
endfunction()
