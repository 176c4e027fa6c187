# The installation of a finished build, run by CTest: `cmake --install` into a
# per-user prefix (<home>/.local) and then, from the same build, into the
# system prefix /usr under DESTDIR. Each must put every file where its own
# layout says, nothing anywhere else, and list each one (links included) in
# its manifest, a repeated installation as well; the installed programs must
# run with no library path, and a C program built with the installed pkg-config
# file must run too. The build's own install_manifest.txt, the record of the
# user's installation, stays as it was: the manifests go to MANIFESTS
# (cmake/install_keeping_manifest.cmake).
#
#   cmake -DBUILD=<build> -DSTAGING=<scratch> -DMANIFESTS=<scratch> -DLIBDIR=<lib> -DMODULE_SUBDIR=<dir>
#         -DTEST_MODEL=<model folder> -DSPEAK_C=<speak.c> -DCC=<compiler> [-DCC_FLAGS=<flags>]
#         [-DLIBRARY_ARCHITECTURE=<multiarch>] -P install_test.cmake

include("${CMAKE_CURRENT_LIST_DIR}/install_keeping_manifest.cmake")
set(failures 0)
# condition is if() code, evaluated in the caller's scope.
macro(check condition message)
  cmake_language(EVAL CODE "
    if(NOT (${condition}))
      message(SEND_ERROR [==[${message}]==])
      math(EXPR failures \"\${failures} + 1\")
    endif()")
endmacro()
macro(check_file path)
  check("EXISTS \"${path}\" AND NOT IS_DIRECTORY \"${path}\"" "missing: ${path}")
endmacro()
macro(check_absent path)
  check("NOT EXISTS \"${path}\" AND NOT IS_SYMLINK \"${path}\"" "should not be installed: ${path}")
endmacro()
macro(check_link link target)
  check("IS_SYMLINK \"${link}\"" "not a link: ${link}")
  check("EXISTS \"${link}\"" "dangling link: ${link}")
  if(IS_SYMLINK "${link}")
    file(READ_SYMLINK "${link}" points_to)
    check("\"${points_to}\" STREQUAL \"${target}\"" "${link} points to ${points_to}, not ${target}")
  endif()
endmacro()
# Runs a program with nothing from the caller's library path; its output in
# `output`, shown on failure.
function(run_clean name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${name} failed (${rc}): ${ARGN}\n${out}${err}")
    set(failures 1 PARENT_SCOPE)
  endif()
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()
# Every file below root is in the manifest, and every manifest entry is a file
# below root; the manifest lists paths without the DESTDIR they went under.
function(check_manifest manifest root destdir)
  file(STRINGS "${manifest}" listed ENCODING UTF-8)
  list(TRANSFORM listed PREPEND "${destdir}")
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${root}/*")
  list(SORT listed)
  list(SORT found)
  set(unlisted ${found})
  list(REMOVE_ITEM unlisted ${listed})
  set(stray ${listed})
  list(REMOVE_ITEM stray ${found})
  if(unlisted OR stray)
    list(JOIN unlisted "\n  " unlisted)
    list(JOIN stray "\n  " stray)
    message(SEND_ERROR "${manifest} differs from what is below ${root}:\n"
                       "installed, not listed:\n  ${unlisted}\nlisted, not below ${root}:\n  ${stray}")
    set(failures 1 PARENT_SCOPE)
  endif()
endfunction()

# Builds speak.c as <STAGING>/<name> with the flags of the vtts-ffi.pc that
# pkg_config_path finds (expanded by the shell, with HOME the test's user's),
# checks that every folder the flags name (headers, library, run path) is
# there below root, and runs the program with no library path.
function(build_speak name pkg_config_path root)
  get_filename_component(root "${root}" REALPATH)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env HOME=${home}
                          sh -c "export PKG_CONFIG_PATH=${pkg_config_path}; exec pkg-config --cflags --libs vtts-ffi"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  check("rc EQUAL 0" "pkg-config does not find vtts-ffi with PKG_CONFIG_PATH=${pkg_config_path}: ${err}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^(-I|-L|-Wl,-rpath,)(.+)$")
      get_filename_component(folder "${CMAKE_MATCH_2}" REALPATH)
      string(FIND "${folder}/" "${root}/" at)
      check("IS_DIRECTORY \"${folder}\" AND at EQUAL 0" "vtts-ffi.pc's ${flag} names no folder below ${root}")
    endif()
  endforeach()
  execute_process(COMMAND "${CC}" ${CC_FLAGS} "${SPEAK_C}" ${flags} -o "${STAGING}/${name}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  check("rc EQUAL 0" "speak.c does not build with the installed pkg-config file: ${err}")
  run_clean(${name} "${STAGING}/${name}" "${TEST_MODEL}" "${STAGING}/${name}.wav" "Hello from C.")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${STAGING}" "${MANIFESTS}")
set(app "Velmur for Mac.app/Contents")
set(build_manifest "${BUILD}/install_manifest.txt")
set(build_manifest_before "")
if(EXISTS "${build_manifest}")
  file(SHA256 "${build_manifest}" build_manifest_before)
endif()

# ---- One user: <home>/.local ----
set(home "${STAGING}/home/user")
set(p1 "${home}/.local")
velmur_install_keeping_manifest("${BUILD}" "${MANIFESTS}/user/install_manifest.txt" "${p1}" "" rc out)
check("rc EQUAL 0" "cmake --install --prefix ${p1} failed (${rc}): ${out}")
check_manifest("${MANIFESTS}/user/install_manifest.txt" "${STAGING}" "")
# Installed again over itself, nothing is new, yet the manifest lists every
# file: uninstalling by it removes all.
velmur_install_keeping_manifest("${BUILD}" "${MANIFESTS}/user-again/install_manifest.txt" "${p1}" "" rc out)
check("rc EQUAL 0" "a second cmake --install --prefix ${p1} failed (${rc}): ${out}")
check_manifest("${MANIFESTS}/user-again/install_manifest.txt" "${STAGING}" "")
foreach(program velmur-say make_checkpoint velmur-export sd_velmur)
  check_file("${p1}/bin/${program}")
endforeach()
# The updater's helpers live in the bundle, beside the program that runs them.
foreach(helper velmur-codesign velmur-defaults)
  check_absent("${p1}/bin/${helper}")
  check_file("${p1}/${LIBDIR}/velmur/${app}/MacOS/${helper}")
endforeach()
check_link("${p1}/bin/velmur-prepare-voices" "../${LIBDIR}/velmur/${app}/MacOS/velmur-prepare-voices")
check_link("${p1}/libexec/speech-dispatcher-modules/sd_velmur" "${p1}/bin/sd_velmur")
check_file("${home}/.config/speech-dispatcher/modules/velmur.conf")
check_file("${p1}/${LIBDIR}/velmur/libvelmur-speech-provider.so")
check_file("${p1}/${LIBDIR}/velmur/${app}/Frameworks/libvtts_ffi.so.1")
check_file("${p1}/share/velmur/voices.json")
set(desktop "${p1}/share/applications/com.tarvo.velmurmac.desktop")
check_file("${desktop}")
if(EXISTS "${desktop}")
  file(READ "${desktop}" entry)
  string(FIND "${entry}" "Exec=\"${p1}/${LIBDIR}/velmur/${app}/MacOS/Velmur for Mac\"" at)
  check("at GREATER -1" "the desktop entry does not start the installed program:\n${entry}")
endif()

# Installed programs find their libraries by their run path alone.
foreach(program velmur-say make_checkpoint velmur-export)
  run_clean(${program} "${p1}/bin/${program}" --help)
endforeach()
# The user's own folders; the data folder is the default, <home>/.local/share,
# from which speech-dispatcher derives its user module folder.
set(user_env --unset=XDG_DATA_HOME HOME=${home} XDG_CONFIG_HOME=${home}/.config XDG_CACHE_HOME=${STAGING}/cache
             XDG_RUNTIME_DIR=${STAGING}/run)
file(MAKE_DIRECTORY "${STAGING}/run")
file(CHMOD "${STAGING}/run" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
run_clean(velmur-prepare-voices ${CMAKE_COMMAND} -E env ${user_env} "${p1}/bin/velmur-prepare-voices")
check_file("${home}/.local/share/VELMURTEAM.group.com.tarvo.velmurmac/Models/bundle.json")

# The user's speech-dispatcher finds the module by itself: with a speechd.conf
# of the user's that lists no module, it loads those in its module folders
# (here only the user's: the system folder is replaced by an empty one), with
# their configurations from the user's folder. It stops one second after
# start, having no client.
find_program(SPEECHD speech-dispatcher)
if(SPEECHD)
  set(sd "${STAGING}/speechd")
  file(MAKE_DIRECTORY "${sd}/log" "${sd}/no-modules")
  file(WRITE "${home}/.config/speech-dispatcher/speechd.conf" "LogLevel 4\n")
  run_clean(speech-dispatcher ${CMAKE_COMMAND} -E env ${user_env} "${SPEECHD}" -s -t 1 -L "${sd}/log"
            -S "${STAGING}/run/speechd.sock" -P "${STAGING}/run/speechd.pid" -m "${sd}/no-modules")
  # It logs to standard error until its log file is open.
  file(READ "${sd}/log/speech-dispatcher.log" log)
  string(PREPEND log "${output}")
  string(FIND "${log}" "Module velmur started successfully" started)
  string(FIND "${log}" "${home}/.config/speech-dispatcher/modules/velmur.conf" configured)
  string(FIND "${log}" "200-Velmur " voices)
  check("started GREATER -1 AND configured GREATER -1 AND voices GREATER -1"
        "speech-dispatcher did not load the installed module with its configuration and voices:\n${log}")
else()
  message(WARNING "not checked: speech-dispatcher finding the user's module (speech-dispatcher is not installed)")
endif()

# A C program against the installed library, through its pkg-config file only,
# found the way a user's shell finds it: with the PKG_CONFIG_PATH the README
# gives a ~/.local installation. It must cover the library folder of a build
# configured for /usr as well (lib/<multiarch> on Debian), which the
# installation keeps whatever --prefix it runs with.
set(readme_pkg_config_path [[$HOME/.local/lib/pkgconfig:$HOME/.local/lib/$(cc -print-multiarch)/pkgconfig]])
execute_process(COMMAND ${CMAKE_COMMAND} -E env HOME=${home}
                        sh -c "export PKG_CONFIG_PATH=${readme_pkg_config_path}; printf %s \"$PKG_CONFIG_PATH\""
                OUTPUT_VARIABLE searched)
string(REPLACE ":" ";" searched "${searched}")
set(wanted "${p1}/${LIBDIR}/pkgconfig")
if(LIBRARY_ARCHITECTURE)
  list(APPEND wanted "${p1}/lib/${LIBRARY_ARCHITECTURE}/pkgconfig")
endif()
foreach(folder IN LISTS wanted)
  list(FIND searched "${folder}" at)
  check("at GREATER -1" "the README's PKG_CONFIG_PATH (${searched}) misses ${folder}")
endforeach()
build_speak(speak "${readme_pkg_config_path}" "${p1}")

# ---- Every user: /usr under DESTDIR, from the same build ----
set(root "${STAGING}/root")
file(REMOVE_RECURSE "${STAGING}/home")
velmur_install_keeping_manifest("${BUILD}" "${MANIFESTS}/system/install_manifest.txt" /usr "${root}" rc out)
check("rc EQUAL 0" "cmake --install --prefix /usr failed (${rc}): ${out}")
check_manifest("${MANIFESTS}/system/install_manifest.txt" "${root}" "${root}")
check_file("${root}/usr/bin/sd_velmur")
check_file("${root}/usr/${LIBDIR}/velmur/${app}/MacOS/velmur-prepare-voices")
check("IS_SYMLINK \"${root}/usr/${MODULE_SUBDIR}/sd_velmur\"" "no module link in ${root}/usr/${MODULE_SUBDIR}")
check_file("${root}/etc/speech-dispatcher/modules/velmur.conf")
check_absent("${root}/usr/libexec/speech-dispatcher-modules")
# Nothing outside /usr and /etc, and nobody's home: the staging folder holds nothing else.
file(GLOB top RELATIVE "${root}" "${root}/*")
list(SORT top)
list(JOIN top " " top)
check("top STREQUAL \"etc usr\"" "installed outside /usr and /etc: ${top}")
file(GLOB outside "${STAGING}/home")
check("NOT outside" "a system installation wrote into ${outside}")
file(STRINGS "${root}/usr/${LIBDIR}/pkgconfig/vtts-ffi.pc" prefix_line REGEX "^prefix=")
string(FIND "${prefix_line}" "prefix=\${pcfiledir}/" at)
check("at EQUAL 0" "vtts-ffi.pc names a fixed prefix: ${prefix_line}")
# Its folders are where it was put, the stage included.
build_speak(speak-staged "${root}/usr/${LIBDIR}/pkgconfig" "${root}/usr")

set(build_manifest_after "")
if(EXISTS "${build_manifest}")
  file(SHA256 "${build_manifest}" build_manifest_after)
endif()
check("build_manifest_after STREQUAL build_manifest_before"
      "the test's installations changed ${build_manifest}, the record of the user's own installation")

if(failures)
  message(FATAL_ERROR "the installation is wrong (see above)")
endif()
message(STATUS "both layouts installed as expected")
