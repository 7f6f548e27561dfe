# The bridge server speaks HTTP through cpp-httplib (Debian builds it as a
# library) and serves the built page from web/dist unless told otherwise.
if(NOT TARGET PkgConfig::QZ_BRIDGE_HTTPLIB)
  pkg_check_modules(QZ_BRIDGE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(${tool} PRIVATE PkgConfig::QZ_BRIDGE_HTTPLIB)
target_compile_definitions(${tool} PRIVATE QZ_WEB_DIST_DIR="${CMAKE_SOURCE_DIR}/web/dist")
