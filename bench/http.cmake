# Micro-benchmarks of what every request costs outside the caching layer:
# reading a proxy request, and writing an answer's head and body the way a
# tunnel does.
if(benchmark_FOUND AND TARGET velkor_proxy)
  add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
  target_link_libraries(http_bench PRIVATE velkor_proxy benchmark::benchmark Threads::Threads)
endif()

# The daemon's processor time for a header block of 80,000 distinct names,
# forwarded and refused, beside a 1 KiB request (run in a private network
# namespace: the daemon listens on port 8080).
if(TARGET velkor_testsupport)
  add_executable(header_flood ${CMAKE_CURRENT_LIST_DIR}/header_flood.cpp)
  target_link_libraries(header_flood PRIVATE velkor_testsupport Threads::Threads)
endif()
