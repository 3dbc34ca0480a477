# Boost for the MinGW cross build (cmake/mingw-w64-x86_64.cmake): Debian's headers, used
# header-only. They are reached through a folder that holds nothing but a link to them, so that
# the host's C library headers next to them in /usr/include stay out of the Windows build.
#   Boost::headers  the headers, plus the system libraries that Asio and Beast need
#   Boost::json     Boost.JSON compiled from its header-only source in one translation unit

set(VELK_BOOST_INCLUDE_DIR /usr/include CACHE PATH "Folder that holds Debian's boost/ headers")
file(STRINGS ${VELK_BOOST_INCLUDE_DIR}/boost/version.hpp boost_version_line
     REGEX "^#define BOOST_VERSION [0-9]+$")
# BOOST_VERSION is MAJOR * 100000 + MINOR * 100 + PATCH.
string(REGEX MATCH "[0-9]+$" boost_number "${boost_version_line}")
if(boost_number)
  math(EXPR boost_major "${boost_number} / 100000")
  math(EXPR boost_minor "${boost_number} / 100 % 1000")
  math(EXPR boost_patch "${boost_number} % 100")
  set(boost_version "${boost_major}.${boost_minor}.${boost_patch}")
endif()
if(NOT boost_number OR boost_version VERSION_LESS VELK_BOOST_MINIMUM)
  message(FATAL_ERROR "Boost ${VELK_BOOST_MINIMUM} or newer headers not found in ${VELK_BOOST_INCLUDE_DIR} "
                      "(apt-get install libboost1.81-dev libboost-json1.81-dev)")
endif()

set(boost_only ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_only})
file(CREATE_LINK ${VELK_BOOST_INCLUDE_DIR}/boost ${boost_only}/boost SYMBOLIC)

# BOOST_SYSTEM_USE_UTF8: system error texts in UTF-8, as everything else here, rather than in the
# ANSI code page.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${boost_only}
  INTERFACE_COMPILE_DEFINITIONS BOOST_SYSTEM_USE_UTF8
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;bcrypt")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/boost_json_src.cpp
     CONTENT "// Boost.JSON, header-only: its whole implementation in this one file.\n#include <boost/json/src.hpp>\n")
add_library(velk_boost_json STATIC EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/boost_json_src.cpp)
target_link_libraries(velk_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS velk_boost_json)

# CLI11 (Debian's libcli11-dev, header-only) the same way: a folder with a link to CLI/ alone.
set(VELK_CLI11_INCLUDE_DIR /usr/include CACHE PATH "Folder that holds Debian's CLI/ headers")
set(cli11_only ${CMAKE_BINARY_DIR}/cli11-include)
file(MAKE_DIRECTORY ${cli11_only})
file(CREATE_LINK ${VELK_CLI11_INCLUDE_DIR}/CLI ${cli11_only}/CLI SYMBOLIC)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${cli11_only})
