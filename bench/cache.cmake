# The caching layer's micro-benchmarks: fresh hits of a small record, a
# large hit streamed from the memory store, and a large miss recorded
# through the spill file (with the peak resident memory it took).
if(benchmark_FOUND AND TARGET velkor_cache)
  add_executable(cache_bench ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cpp)
  target_link_libraries(cache_bench PRIVATE velkor_cache benchmark::benchmark Threads::Threads)
endif()
