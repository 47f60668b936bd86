# The app bundle users get, and the release archive that carries it:
#   Vantorel.app/Contents/Info.plist
#   Vantorel.app/Contents/MacOS/vantorel-desktop                 (finds ../Frameworks by run path)
#   Vantorel.app/Contents/Frameworks/liblivekit_ffi.so
#   Vantorel.app/Contents/Library/SystemExtensions/io.vantorel.desktop.camera   (the camera daemon)
#   Vantorel.app/Contents/Resources/icon.icns, icons/{32x32,128x128,256x256}.png
# `cmake --build <tree> --target bundle` assembles <tree>/bundle/Vantorel.app;
# `--target release-archive` packs it as <tree>/release/Vantorel-<version>-linux-<arch>.tar.gz.
set(VANTOREL_BUNDLE_DIR "Vantorel.app/Contents")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/Info.plist.in ${generated}/Info.plist @ONLY)

set_target_properties(vantorel-desktop PROPERTIES INSTALL_RPATH "$ORIGIN/../Frameworks")
install(TARGETS vantorel-desktop RUNTIME DESTINATION ${VANTOREL_BUNDLE_DIR}/MacOS)
install(TARGETS io.vantorel.desktop.camera
        RUNTIME DESTINATION ${VANTOREL_BUNDLE_DIR}/Library/SystemExtensions)
install(FILES ${LIVEKIT_FFI_LIBRARY} DESTINATION ${VANTOREL_BUNDLE_DIR}/Frameworks)
install(FILES ${generated}/Info.plist DESTINATION ${VANTOREL_BUNDLE_DIR})
install(FILES ${generated}/icons/icon.icns DESTINATION ${VANTOREL_BUNDLE_DIR}/Resources)
install(FILES ${generated}/icons/32x32.png ${generated}/icons/128x128.png
        DESTINATION ${VANTOREL_BUNDLE_DIR}/Resources/icons)
install(FILES ${generated}/icons/128x128@2x.png DESTINATION ${VANTOREL_BUNDLE_DIR}/Resources/icons
        RENAME 256x256.png)

set(_bundle_parts vantorel-desktop io.vantorel.desktop.camera livekit_ffi_library
                  vantorel-desktop-icons)
add_custom_target(bundle
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/bundle
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${CMAKE_BINARY_DIR}/bundle
  DEPENDS ${_bundle_parts}
  COMMENT "Assembling Vantorel.app"
  VERBATIM)

set(CPACK_GENERATOR TGZ)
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
