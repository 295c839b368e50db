# morvane_module(<name> SOURCES <files...> DEPS <targets...> [PRIVATE_DEPS <targets...>])
#
# Each module is a static library morvane_<name>. Its headers are reachable as
# "<name>/<header>" only by targets that link it: every module gets an include
# root of its own in the build tree holding a single link to its folder, so an
# #include across a dependency arrow that CMake does not know fails to compile.
# DEPS are what the module's headers use and pass on to the module's users;
# PRIVATE_DEPS only its sources use: linked, but their headers stay unseen by
# its users.
function(morvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(root "${CMAKE_BINARY_DIR}/include/${name}")
  file(MAKE_DIRECTORY "${root}")
  if(NOT EXISTS "${root}/${name}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${name}" "${root}/${name}" SYMBOLIC)
  endif()
  add_library(morvane_${name} STATIC ${M_SOURCES})
  target_include_directories(morvane_${name} PUBLIC "${root}")
  target_link_libraries(morvane_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()
