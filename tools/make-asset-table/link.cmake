target_link_libraries(${tool} PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
