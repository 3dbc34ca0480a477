# Installation and packaging: `cmake --install` puts the binary, its manual page, the systemd user
# units, the log rotation rules and the documents under the prefix; `cpack -G DEB` in the build
# directory makes a Debian package of the same files (installed under /usr). packaging/deb_test.sh
# checks the package (ctest packaging_deb), packaging/man_page_test.sh the manual page
# (ctest packaging_man_page).

include(GNUInstallDirs)

set(VELK_SYSTEMD_USER_UNIT_DIR "${CMAKE_INSTALL_LIBDIR}/systemd/user" CACHE STRING
    "Where the systemd user units are installed, relative to the prefix")
set(VELK_MAINTAINER "velk-backend developers <maintainers@velk-backend.invalid>" CACHE STRING
    "Maintainer of the packages, as \"Name <address>\"; also signs the Debian changelog")

# The package's own name rather than the CMake project's (velk_backend).
set(VELK_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/velk-backend")
set(VELK_DATA_DIR "${CMAKE_INSTALL_DATAROOTDIR}/velk-backend")
set(VELK_SUMMARY "local HTTP helper service for language-model answers and OCR")

install(FILES "${PROJECT_SOURCE_DIR}/docs/api.md" "${PROJECT_SOURCE_DIR}/docs/openapi.yaml"
        DESTINATION "${VELK_DOC_DIR}")
# The README of what is installed (packaging/README.md), whose links stay within the documents
# folder, rather than the source tree's, which describes the sources, scripts and tests.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/README.md" DESTINATION "${VELK_DOC_DIR}")
else()
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${VELK_DOC_DIR}")
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(velk_out "${CMAKE_CURRENT_BINARY_DIR}/packaging")

  # The units name the binary and the rules by their installed paths, which are known only at
  # install time (CPack installs under its own prefix), so they are written then.
  set(velk_unit "${velk_out}/velk-backend.service")
  set(velk_rotation_unit "${velk_out}/velk-backend-logrotate.service")
  install(CODE "
    set(VELK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(VELK_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${VELK_DOC_DIR}\")
    set(VELK_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${VELK_DATA_DIR}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/velk-backend.service.in\" \"${velk_unit}\" @ONLY)
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/velk-backend-logrotate.service.in\" \"${velk_rotation_unit}\" @ONLY)
  ")
  install(FILES "${velk_unit}" "${velk_rotation_unit}" "${CMAKE_CURRENT_LIST_DIR}/velk-backend-logrotate.timer"
          DESTINATION "${VELK_SYSTEMD_USER_UNIT_DIR}")
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/logrotate.conf" DESTINATION "${VELK_DATA_DIR}")

  # Debian policy: the licence in a machine-readable copyright file, and the Debian changelog,
  # compressed the way dpkg tools do it (-9, and -n: no name or time stamp, for reproducible
  # builds). The package is native (its Debian files are part of the project, and its version has
  # no Debian revision), so the changelog is changelog.gz: changelog.Debian.gz is the name for a
  # package made apart from its upstream.
  configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.in" "${velk_out}/changelog" @ONLY)
  add_custom_command(OUTPUT "${velk_out}/changelog.gz"
    COMMAND gzip -9n -c changelog > changelog.gz
    DEPENDS "${velk_out}/changelog"
    WORKING_DIRECTORY "${velk_out}")

  # The manual page velk-backend(1): help2man's include file velk-backend.h2m adds the sections
  # that --help does not give.
  set(velk_man_page "${velk_out}/velk-backend.1.gz")
  find_program(VELK_HELP2MAN help2man REQUIRED)
  set(velk_man_source help2man "${VELK_HELP2MAN}" "$<TARGET_FILE:velk-backend>")
  set(velk_man_depends velk-backend)
  add_custom_command(OUTPUT "${velk_man_page}"
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/man_page.sh" "${velk_man_page}"
            "${CMAKE_CURRENT_LIST_DIR}/velk-backend.h2m" "${velk_out}/changelog" "${PROJECT_VERSION}"
            "${VELK_SUMMARY}" ${velk_man_source}
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/man_page.sh" "${CMAKE_CURRENT_LIST_DIR}/velk-backend.h2m"
            "${velk_out}/changelog" ${velk_man_depends}
    VERBATIM)
  add_custom_target(velk_package_documents ALL DEPENDS "${velk_out}/changelog.gz" "${velk_man_page}")

  install(FILES "${CMAKE_CURRENT_LIST_DIR}/copyright" "${velk_out}/changelog.gz"
          DESTINATION "${VELK_DOC_DIR}")
  install(FILES "${velk_man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
else()
  # The licence, and the notices of what the program contains besides (CLI11's must go with it).
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${CMAKE_CURRENT_LIST_DIR}/copyright" DESTINATION "${VELK_DOC_DIR}")
endif()

# The programs installed: the service, and its OCR worker where it is built.
set(velk_programs velk-backend)
if(TARGET velk-ocr-worker)
  list(APPEND velk_programs velk-ocr-worker)
endif()

# The binary is built the way Debian builds its own (dpkg-buildflags with hardening=+all, as
# lintian checks): libc calls whose buffer sizes the optimiser knows are checked at run time, and
# the relocations are resolved at start and made read-only. Not with sanitizers, which check more
# themselves, nor unoptimised, where glibc cannot fortify.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT (VELK_SANITIZE OR VELK_TSAN OR VELK_FUZZ))
  foreach(target velk_boost velk_core ${velk_programs})
    target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endforeach()
  foreach(target ${velk_programs})
    target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now)
  endforeach()
endif()

# A release binary without the .comment section: the compilers' version texts ("GCC: (Debian
# 12.2.0-14) 12.2.0") that nothing reads and that differ between build machines. The linker
# cannot leave it out; it is removed once linked. (MinGW's linker puts those texts into .rdata;
# CMakeLists.txt has it leave them out of the Windows program.)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  foreach(target ${velk_programs})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_OBJCOPY}" --remove-section=.comment "$<TARGET_FILE:${target}>"
      VERBATIM)
  endforeach()
endif()

set(CPACK_PACKAGE_NAME velk-backend)
set(CPACK_PACKAGE_VENDOR "velk-backend developers")
set(CPACK_PACKAGE_CONTACT "${VELK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VELK_SUMMARY}")
# Lines under 80 columns, as dpkg and apt show them on a terminal.
set(CPACK_PACKAGE_DESCRIPTION
    "velk-backend listens on port 8765 and answers prompts with a language model\n\
that a local Ollama service runs, reads the text of image files with\n\
Tesseract, reports the model service's state and answers a health probe.\n\
It serves only this machine's loopback addresses, the programs of the user\n\
who runs it (and root's), and local web pages.\n\
.\n\
It comes with a sandboxed systemd user unit, whose log a user timer rotates\n\
weekly, or sooner past 10 MB.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The service links only libc, libstdc++ and libgcc, its OCR worker libtesseract and Leptonica as
# well; dpkg-shlibdeps turns that into Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Text extraction runs Tesseract with English data; the user unit's log is rotated by logrotate.
# Ollama is not packaged by Debian; see docs/api.md.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr, tesseract-ocr-eng, logrotate")

# `cmake --build build --target package` makes a .deb where dpkg is at hand (cpack -G chooses
# otherwise).
find_program(VELK_DPKG_DEB dpkg-deb)
if(NOT DEFINED CPACK_GENERATOR AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND VELK_DPKG_DEB)
  set(CPACK_GENERATOR DEB)
endif()

include(CPack)

if(VELK_BUILD_TESTS AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT (VELK_SANITIZE OR VELK_TSAN OR VELK_FUZZ))
  # Builds the .deb, checks it with lintian and systemd-analyze, installs it, runs the installed
  # service and removes the package again. Skipped (77) unless run as root on Debian with no
  # velk-backend package installed.
  # It serves on the fixed port 8765: in a network namespace of its own where the machine makes one
  # (tests/CMakeLists.txt), else taking turns with the end-to-end tests. It loads the whole machine
  # (CPack, lintian, dpkg) for a minute: the end-to-end tests that time it closely take turns with it.
  add_test(NAME packaging_deb
           COMMAND ${velk_own_network} bash "${CMAKE_CURRENT_LIST_DIR}/deb_test.sh" "${CMAKE_BINARY_DIR}"
                   "${CMAKE_CPACK_COMMAND}")
  if(velk_own_network)
    set_tests_properties(packaging_deb PROPERTIES RESOURCE_LOCK whole_machine SKIP_RETURN_CODE 77 TIMEOUT 300)
  else()
    set_tests_properties(packaging_deb PROPERTIES RESOURCE_LOCK fixed_ports SKIP_RETURN_CODE 77 TIMEOUT 300)
  endif()
  # Renders the manual page and compares it with --help; skipped (77) while there is no --help.
  add_test(NAME packaging_man_page
           COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/man_page_test.sh" "$<TARGET_FILE:velk-backend>" "${velk_man_page}")
  set_tests_properties(packaging_man_page PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
