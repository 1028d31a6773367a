# Function modules and the programs that load them.
#
#   add_lumo_module(target SOURCES ...)
# A MODULE library (dlopen'ed, never linked) that links none of our static libraries: a copy
# of one would give the module a second Logger, LockSet or cache. It reaches the core through
# the symbols the loading program exports.
#
#   obx5_lumo_module_host(target LIBS ...)
# For a program that loads modules: exports its symbols and links each of LIBS whole, so a
# module finds every symbol of them, not only those the program uses itself. LIBS are target
# names (not aliases), each before the ones it needs, and the target links them in no other
# way: an archive that the link line repeats would be linked whole twice.
function(add_lumo_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET default)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(obx5_lumo_module_host target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  foreach(lib IN LISTS ARG_LIBS)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
  # The same library also arrives without the feature through the others' dependencies.
  string(REPLACE ";" "," libs "${ARG_LIBS}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARY_OVERRIDE "WHOLE_ARCHIVE,${libs}")
endfunction()
