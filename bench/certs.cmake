# Micro-benchmark of certificate minting and the certificate store.
if(TARGET benchmark::benchmark AND TARGET velkor_certs)
  add_executable(certs_bench ${CMAKE_CURRENT_LIST_DIR}/certs_bench.cpp)
  target_link_libraries(certs_bench PRIVATE velkor_certs benchmark::benchmark Threads::Threads)
endif()
