# Interception CA pair, minting, leaf key pool and the certificate store.
add_library(velkor_certs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ca_pair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/split_rsa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ifma_modexp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificate_store.cpp)
target_link_libraries(velkor_certs PUBLIC velkor_base)

find_program(VELKOR_OPENSSL_BIN openssl)
velkor_test(certs_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ca_pair_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mint_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_pool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/split_rsa_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ifma_modexp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/certificate_store_test.cpp
  LIBS velkor_certs
  TIMEOUT 300)
target_compile_definitions(certs_test PRIVATE VELKOR_OPENSSL_BIN="${VELKOR_OPENSSL_BIN}")
