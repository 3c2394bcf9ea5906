add_executable(bench_radiance ${CMAKE_CURRENT_SOURCE_DIR}/bench_radiance.cpp)
