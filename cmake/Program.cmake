# tarvik_program(<target> <sources>...): one executable of the system, linked
# with the support library and carrying the message table.
function(tarvik_program target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE zsupport zmsgtable)
endfunction()

# tarvik_session_program(<target>): a program that every session starts (the
# command starter, the translator, the interpreter) links the C++ runtime in,
# so that its start loads and relocates no shared C++ library (about a
# millisecond of each login). Not with the sanitizers, whose runtime must see
# the allocations of the shared one.
function(tarvik_session_program target)
  if(NOT WIN32 AND NOT NT_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
