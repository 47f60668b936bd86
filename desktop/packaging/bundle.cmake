# The app bundle users get, and the release archive that carries it:
#   Vantorel.app/Contents/Info.plist
#   Vantorel.app/Contents/MacOS/vantorel-desktop                 (finds ../Frameworks by run path)
#   Vantorel.app/Contents/MacOS/vantorel-relay                   (one relay session; no Qt)
#   Vantorel.app/Contents/MacOS/qt.conf                          (Qt's paths: ../Frameworks/Qt)
#   Vantorel.app/Contents/Frameworks/liblivekit_ffi.so
#   Vantorel.app/Contents/Frameworks/Qt/{lib,libexec,plugins,resources,translations}
#                                                   (the pinned Qt runtime, scripts/stage-qt)
#   Vantorel.app/Contents/Resources/licenses/        (the licence texts of what the bundle carries)
#   Vantorel.app/Contents/Resources/versions.txt     (what it carries, in which versions)
#   Vantorel.app/Contents/Library/SystemExtensions/io.vantorel.desktop.camera   (the camera daemon)
#   Vantorel.app/Contents/Resources/icon.icns, icons/{32x32,128x128,256x256}.png, tray-symbolic.svg
# `cmake --build <tree> --target bundle` assembles <tree>/bundle/Vantorel.app;
# `--target release-archive` packs it as <tree>/release/Vantorel-<version>-linux-<arch>.tar.gz.
set(VANTOREL_BUNDLE_DIR "Vantorel.app/Contents")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/Info.plist.in ${generated}/Info.plist @ONLY)

# The app runs on the pinned Qt runtime, in the bundle and in the build tree alike: the program
# finds its libraries by run path and the rest (plugins, the web engine's helper, resources and
# locales) through the qt.conf beside it. It compiles against the system's Qt 6 headers; Qt keeps
# binary compatibility within a major version, so the newer runtime serves it.
# scripts/setup stages it under this name (Qt's version, then the web engine's).
set(VANTOREL_QT_STAGE "6.12.1-webengine-6.140.0")
set(VANTOREL_QT_RUNTIME "${PROJECT_SOURCE_DIR}/.cache/qt/${VANTOREL_QT_STAGE}")
if(NOT EXISTS "${VANTOREL_QT_RUNTIME}/lib/libQt6WebEngineCore.so.6" OR
   NOT EXISTS "${VANTOREL_QT_RUNTIME}/versions.txt")
  message(FATAL_ERROR "No Qt runtime at ${VANTOREL_QT_RUNTIME}: run scripts/setup")
endif()
# Every build of the app program: this one, and the update tests' builds that run in bundles.
function(vantorel_on_shipped_qt target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "${CMAKE_BUILD_RPATH};$ORIGIN/../Frameworks/Qt/lib;${VANTOREL_QT_RUNTIME}/lib")
  # The linker resolves the system Qt's own dependencies against the system Qt, not the run path.
  target_link_options(${target} PRIVATE "LINKER:-rpath-link,$<TARGET_LINKER_FILE_DIR:Qt6::Core>")
endfunction()
vantorel_on_shipped_qt(vantorel-desktop)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/qt.conf "[Paths]\nPrefix = ${VANTOREL_QT_RUNTIME}\n")
file(WRITE ${generated}/bundle-qt.conf "[Paths]\nPrefix = ../Frameworks/Qt\n")

# The bundle's programs are installed as files and given their run path here. CMake's own install
# of a target rewrites its run path in place, and to make room for that it pads the build tree's
# copy with empty entries, each of which makes the loader search whatever folder a program is
# started from.
function(vantorel_install_program target destination run_path)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination})
  set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND ${CMAKE_STRIP} \"${file}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    execute_process(COMMAND patchelf --set-rpath [[${run_path}]] \"${file}\"
                    COMMAND_ERROR_IS_FATAL ANY)")
endfunction()
vantorel_install_program(vantorel-desktop ${VANTOREL_BUNDLE_DIR}/MacOS
                         "$ORIGIN/../Frameworks:$ORIGIN/../Frameworks/Qt/lib")
vantorel_install_program(vantorel-relay ${VANTOREL_BUNDLE_DIR}/MacOS "$ORIGIN/../Frameworks")
install(FILES ${generated}/bundle-qt.conf DESTINATION ${VANTOREL_BUNDLE_DIR}/MacOS RENAME qt.conf)
install(DIRECTORY ${VANTOREL_QT_RUNTIME}/ DESTINATION ${VANTOREL_BUNDLE_DIR}/Frameworks/Qt
        USE_SOURCE_PERMISSIONS PATTERN licenses EXCLUDE PATTERN .staged EXCLUDE
        PATTERN versions.txt EXCLUDE)
install(DIRECTORY ${VANTOREL_QT_RUNTIME}/licenses/
        DESTINATION ${VANTOREL_BUNDLE_DIR}/Resources/licenses)
vantorel_install_program(io.vantorel.desktop.camera ${VANTOREL_BUNDLE_DIR}/Library/SystemExtensions
                         "$ORIGIN/../../Frameworks")
install(FILES ${LIVEKIT_FFI_LIBRARY} DESTINATION ${VANTOREL_BUNDLE_DIR}/Frameworks)
install(FILES ${generated}/Info.plist DESTINATION ${VANTOREL_BUNDLE_DIR})
install(FILES ${generated}/icons/icon.icns DESTINATION ${VANTOREL_BUNDLE_DIR}/Resources)
install(FILES ${generated}/icons/32x32.png ${generated}/icons/128x128.png
              ${generated}/icons/tray-symbolic.svg
        DESTINATION ${VANTOREL_BUNDLE_DIR}/Resources/icons)
install(FILES ${generated}/icons/128x128@2x.png DESTINATION ${VANTOREL_BUNDLE_DIR}/Resources/icons
        RENAME 256x256.png)

# The version manifest, `vantorel-desktop --version`'s text: the build, the Qt runtime and its
# Chromium, the LiveKit core, what is linked in; bundle-closure adds each library it supplies.
file(READ "${VANTOREL_QT_RUNTIME}/versions.txt" _qt_versions)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VANTOREL_QT_RUNTIME}/versions.txt")
file(GLOB _livekit_wheel_info LIST_DIRECTORIES true "${LIVEKIT_WHEEL_DIR}/livekit-*.dist-info")
string(REGEX REPLACE ".*/livekit-(.*)\\.dist-info$" "\\1" _livekit_version "${_livekit_wheel_info}")
get_filename_component(_libarchive_version "${VANTOREL_LIBARCHIVE}" NAME)
if(VANTOREL_DEV_SETTINGS)
  set(_build_kind "a test build: it honours the development settings (VANTOREL_UPDATE_*)")
else()
  set(_build_kind "a release build: development settings are ignored")
endif()
file(WRITE ${generated}/versions.txt
  "Vantorel ${PROJECT_VERSION} for Linux ${CMAKE_SYSTEM_PROCESSOR}, ${_build_kind}\n"
  "${_qt_versions}"
  "LiveKit core: liblivekit_ffi.so of the livekit ${_livekit_version} wheel\n"
  "libarchive ${_libarchive_version} (Debian's source, built by scripts/setup), linked in\n")
install(FILES ${generated}/versions.txt DESTINATION ${VANTOREL_BUNDLE_DIR}/Resources)

# Last: every library the bundle's programs need beyond the baseline comes from this system into
# Contents/Frameworks (with its licence), and the bundle is checked against the baseline.
set(_closure_allow "")
if(VANTOREL_SANITIZE)
  set(_closure_allow --allow "libasan.so.*" --allow "libubsan.so.*")
endif()
set(_closure ${PROJECT_SOURCE_DIR}/scripts/bundle-closure)
set(_baseline ${CMAKE_CURRENT_SOURCE_DIR}/packaging/baseline.txt)
install(CODE "
  set(contents \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VANTOREL_BUNDLE_DIR}\")
  foreach(action supply check)
    execute_process(COMMAND ${_closure} \${action} \${contents} ${_baseline} ${_closure_allow}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()")

set(_bundle_parts vantorel-desktop vantorel-relay io.vantorel.desktop.camera livekit_ffi_library
                  vantorel-desktop-icons)
add_custom_target(bundle
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/bundle
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${CMAKE_BINARY_DIR}/bundle --strip
  DEPENDS ${_bundle_parts}
  COMMENT "Assembling Vantorel.app"
  VERBATIM)

set(CPACK_GENERATOR TGZ)
set(CPACK_STRIP_FILES ON)  # the programs ship without their debug information
set(CPACK_PACKAGE_NAME Vantorel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "Vantorel-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
add_custom_target(release-archive
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS ${_bundle_parts}
  COMMENT "Packing the release archive"
  VERBATIM)
