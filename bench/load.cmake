# Load tools for bench/load/run-all.sh (benchmarks, never run by ctest):
# tunnel_load drives intercepted HTTPS tunnels, idle_conns holds idle
# keep-alive client connections open.
add_executable(tunnel_load ${CMAKE_CURRENT_LIST_DIR}/load/tunnel_load.cpp)
target_link_libraries(tunnel_load PRIVATE velkor_base OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

add_executable(idle_conns ${CMAKE_CURRENT_LIST_DIR}/load/idle_conns.cpp)
target_link_libraries(idle_conns PRIVATE Threads::Threads)
