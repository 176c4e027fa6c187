# Folders outside the project's own tree that an installation writes into,
# derived from the prefix the installation runs with. Included both when the
# project is configured and by the install scripts, so that
# `cmake --install build --prefix P` lays out every file for P, whatever
# prefix the build was configured with.
#
# The prefix chooses the layout:
#   <home>/.local   one user: speech-dispatcher's user module folder
#                   <home>/.local/libexec/speech-dispatcher-modules and the
#                   user's module configurations in <home>/.config/speech-dispatcher/modules;
#   anything else   every user: <prefix>/<module folder> (speech-dispatcher's
#                   own, lib/speech-dispatcher-modules on Debian) and
#                   <sysconfdir>/speech-dispatcher/modules, where the prefix
#                   /usr means /etc, as the daemon installed there expects.
# Nothing else differs: every other file goes below the prefix in both.

# Sets VELMUR_INSTALL_LAYOUT (user or system), VELMUR_SPEECHD_MODULES and
# VELMUR_SPEECHD_CONFIG (absolute) for the current CMAKE_INSTALL_PREFIX.
# module_subdir is the daemon's module folder relative to its prefix;
# sysconfdir is CMAKE_INSTALL_SYSCONFDIR.
function(velmur_install_dirs module_subdir sysconfdir)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
  get_filename_component(leaf "${prefix}" NAME)
  if(leaf STREQUAL ".local")
    get_filename_component(home "${prefix}" DIRECTORY)
    set(layout user)
    set(modules "${prefix}/libexec/speech-dispatcher-modules")
    set(config "${home}/.config/speech-dispatcher/modules")
  else()
    set(layout system)
    set(modules "${prefix}/${module_subdir}")
    # GNUInstallDirs' mapping of the configuration folder.
    if(IS_ABSOLUTE "${sysconfdir}")
      set(etc "${sysconfdir}")
    elseif(prefix STREQUAL "/usr")
      set(etc "/${sysconfdir}")
    elseif(prefix MATCHES "^/opt/")
      set(etc "/${sysconfdir}${prefix}")
    else()
      set(etc "${prefix}/${sysconfdir}")
    endif()
    set(config "${etc}/speech-dispatcher/modules")
  endif()
  set(VELMUR_INSTALL_LAYOUT ${layout} PARENT_SCOPE)
  set(VELMUR_SPEECHD_MODULES "${modules}" PARENT_SCOPE)
  set(VELMUR_SPEECHD_CONFIG "${config}" PARENT_SCOPE)
endfunction()
