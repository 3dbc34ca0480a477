# Installation and packaging: `cmake --install` puts the binary, the systemd user unit and the API
# documents under the prefix; `cpack -G DEB` in the build directory makes a Debian package of the
# same files (installed under /usr). packaging/deb_test.sh checks the package (ctest
# packaging_deb).

include(GNUInstallDirs)

set(VELK_SYSTEMD_USER_UNIT_DIR "${CMAKE_INSTALL_LIBDIR}/systemd/user" CACHE STRING
    "Where the systemd user unit is installed, relative to the prefix")
# The package's own name rather than the CMake project's (velk_backend).
set(VELK_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/velk-backend")

# The unit names the binary by its installed path, which is known only at install time (CPack
# installs under its own prefix), so it is written then.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(velk_unit "${CMAKE_CURRENT_BINARY_DIR}/packaging/velk-backend.service")
  install(CODE "
    set(VELK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(VELK_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${VELK_DOC_DIR}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/velk-backend.service.in\" \"${velk_unit}\" @ONLY)
  ")
  install(FILES "${velk_unit}" DESTINATION "${VELK_SYSTEMD_USER_UNIT_DIR}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/docs/api.md" "${PROJECT_SOURCE_DIR}/docs/openapi.yaml" DESTINATION "${VELK_DOC_DIR}")

set(CPACK_PACKAGE_NAME velk-backend)
set(CPACK_PACKAGE_VENDOR "velk-backend developers")
set(CPACK_PACKAGE_CONTACT "velk-backend developers <velk-backend@localhost>" CACHE STRING
    "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "local HTTP helper service for language-model answers and OCR")
set(CPACK_PACKAGE_DESCRIPTION
    "velk-backend listens on port 8765 and answers prompts with a language model that a local\n\
Ollama service runs, reads the text of image files with Tesseract, reports the model service's\n\
state and answers a health probe. Every reply allows cross-origin callers.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The binary links only libc, libstdc++ and libgcc; dpkg-shlibdeps turns that into Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Text extraction runs Tesseract with English data. Ollama is not packaged by Debian; see
# docs/api.md.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr, tesseract-ocr-eng")

# `cmake --build build --target package` makes a .deb where dpkg is at hand (cpack -G chooses
# otherwise).
find_program(VELK_DPKG_DEB dpkg-deb)
if(NOT DEFINED CPACK_GENERATOR AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND VELK_DPKG_DEB)
  set(CPACK_GENERATOR DEB)
endif()

include(CPack)

if(VELK_BUILD_TESTS AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT (VELK_SANITIZE OR VELK_TSAN OR VELK_FUZZ))
  # Builds the .deb, installs it, runs the installed service and removes the package again.
  # Skipped (77) unless run as root on Debian with no velk-backend package installed.
  add_test(NAME packaging_deb
           COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/deb_test.sh" "${CMAKE_BINARY_DIR}" "${CMAKE_CPACK_COMMAND}")
  set_tests_properties(packaging_deb PROPERTIES RESOURCE_LOCK fixed_ports SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
