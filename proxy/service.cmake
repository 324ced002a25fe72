add_library(velkor_proxy STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/write_response.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tunnel.cpp)
target_link_libraries(velkor_proxy PUBLIC velkor_server velkor_certs velkor_http)

set(VELKOR_PROXY_TESTS)
foreach(t write_response_test proxy_service_test tunnel_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cpp)
    list(APPEND VELKOR_PROXY_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cpp)
  endif()
endforeach()
if(VELKOR_PROXY_TESTS)
  velkor_test(proxy_test SOURCES ${VELKOR_PROXY_TESTS} LIBS velkor_proxy)
endif()
velkor_fuzz(proxy_write_response_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/write_response_fuzz.cpp LIBS velkor_proxy
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds)
velkor_fuzz(proxy_serve_answer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serve_answer_fuzz.cpp LIBS velkor_proxy
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds)
