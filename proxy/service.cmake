add_library(velkor_proxy STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/proxy_service.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/write_response.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tunnel.cpp)
target_link_libraries(velkor_proxy PUBLIC velkor_server velkor_certs velkor_http)

velkor_test(proxy_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/write_response_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/proxy_service_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_test.cpp
  LIBS velkor_proxy)
