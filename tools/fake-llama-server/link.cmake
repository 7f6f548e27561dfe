# The stand-in server speaks HTTP through cpp-httplib (Debian builds it as a library).
if(NOT TARGET PkgConfig::QZ_FAKE_LLAMA_HTTPLIB)
  pkg_check_modules(QZ_FAKE_LLAMA_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(${tool} PRIVATE PkgConfig::QZ_FAKE_LLAMA_HTTPLIB)
