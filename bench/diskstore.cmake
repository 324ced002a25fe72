# The disk store's micro-benchmarks: writes with the flush to the device,
# reads that hit and miss the read cache, reads side by side on threads.
if(benchmark_FOUND AND TARGET velkor_diskstore)
  add_executable(diskstore_bench ${CMAKE_CURRENT_LIST_DIR}/diskstore_bench.cpp)
  target_link_libraries(diskstore_bench PRIVATE velkor_diskstore benchmark::benchmark Threads::Threads)
endif()
