# Installs the headers of the utility units (every header under src/utils/)
# under <includedir>/zedodozovud/utils/, each as it stands except for the
# lines that include another of them: "utils/<path>" becomes
# <zedodozovud/utils/<path>>, so that an installed header compiles with
# <prefix>/include alone on the include path. A header that includes any
# other header of ours by a quoted name would need a private header: the
# install stops and names it. Run by `cmake --install` (install(CODE) in
# CMakeLists.txt) with these set:
#   ZEDO_UTILS_SOURCE_DIR   src/utils of the source tree
#   ZEDO_UTILS_STAGE_DIR    a directory of the build tree for the rewritten copies
#   ZEDO_UTILS_INCLUDEDIR   the include directory, relative to the prefix or absolute
if(IS_ABSOLUTE "${ZEDO_UTILS_INCLUDEDIR}")
  set(destination "${ZEDO_UTILS_INCLUDEDIR}/zedodozovud/utils")
else()
  set(destination "${CMAKE_INSTALL_PREFIX}/${ZEDO_UTILS_INCLUDEDIR}/zedodozovud/utils")
endif()
file(GLOB_RECURSE headers RELATIVE "${ZEDO_UTILS_SOURCE_DIR}" "${ZEDO_UTILS_SOURCE_DIR}/*.h")
list(SORT headers)
file(REMOVE_RECURSE "${ZEDO_UTILS_STAGE_DIR}")
foreach(header IN LISTS headers)
  file(READ "${ZEDO_UTILS_SOURCE_DIR}/${header}" text)
  string(REGEX REPLACE "#include \"utils/([^\"\n]+)\"" "#include <zedodozovud/utils/\\1>" text "${text}")
  if(text MATCHES "#[ \t]*include[ \t]*\"([^\"\n]*)\"")
    message(FATAL_ERROR "src/utils/${header} includes \"${CMAKE_MATCH_1}\", which is not installed: "
      "an installed header may include only the utility headers (\"utils/...\") and system headers")
  endif()
  get_filename_component(subdirectory "${header}" DIRECTORY)
  file(WRITE "${ZEDO_UTILS_STAGE_DIR}/${header}" "${text}")
  file(INSTALL DESTINATION "${destination}/${subdirectory}" TYPE FILE FILES "${ZEDO_UTILS_STAGE_DIR}/${header}")
endforeach()
