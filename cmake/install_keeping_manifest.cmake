# `cmake --install` of a build for the tests, with its manifest written
# elsewhere. Every installation rewrites the build folder's install_manifest.txt,
# which is the user's record of their own installation (uninstalling goes by
# it), so an installation made by a test must leave that file as it was. The
# generated install script names the file in full; a copy of the script that
# names another file instead runs the very same install rules.
#
# Included, it defines velmur_install_keeping_manifest(); run as a script:
#   cmake -DBUILD=<build> -DMANIFEST=<file> [-DPREFIX=<prefix>] [-DDESTDIR=<dir>]
#         -P install_keeping_manifest.cmake

# Installs `build` as `cmake --install <build> [--prefix <prefix>]` does, under
# `destdir` when it is not empty, and writes the list of installed files to
# `manifest` (the copied script goes beside it). Sets `rc_var` to the exit code
# and `output_var` to the installation's output.
function(velmur_install_keeping_manifest build manifest prefix destdir rc_var output_var)
  file(READ "${build}/cmake_install.cmake" script)
  set(writes_build_manifest "file(WRITE \"${build}/\${CMAKE_INSTALL_MANIFEST}\"")
  string(FIND "${script}" "${writes_build_manifest}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${build}/cmake_install.cmake does not write its manifest with "
                        "${writes_build_manifest}: the test cannot keep the build's manifest as it is")
  endif()
  string(REPLACE "${writes_build_manifest}" "file(WRITE \"${manifest}\"" script "${script}")
  get_filename_component(folder "${manifest}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${folder}/cmake_install.cmake" "${script}")

  set(env --unset=DESTDIR)
  if(NOT destdir STREQUAL "")
    set(env DESTDIR=${destdir})
  endif()
  set(prefix_arg "")
  if(NOT prefix STREQUAL "")
    set(prefix_arg -DCMAKE_INSTALL_PREFIX=${prefix})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${CMAKE_COMMAND} ${prefix_arg} -P "${folder}/cmake_install.cmake"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${rc_var} ${rc} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(required BUILD MANIFEST)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "install_keeping_manifest.cmake needs -D${required}=...")
    endif()
  endforeach()
  velmur_install_keeping_manifest("${BUILD}" "${MANIFEST}" "${PREFIX}" "${DESTDIR}" rc output)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installation failed (${rc}):\n${output}")
  endif()
endif()
