add_executable(bench_exr ${CMAKE_CURRENT_LIST_DIR}/bench_exr.cpp)
