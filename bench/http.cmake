# Micro-benchmarks of what every request costs outside the caching layer:
# reading a proxy request, and writing an answer's head and body the way a
# tunnel does.
if(benchmark_FOUND AND TARGET velkor_proxy)
  add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
  target_link_libraries(http_bench PRIVATE velkor_proxy benchmark::benchmark Threads::Threads)
endif()
