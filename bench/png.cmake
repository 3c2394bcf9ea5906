add_executable(bench_png ${CMAKE_CURRENT_SOURCE_DIR}/bench_png.cpp)
