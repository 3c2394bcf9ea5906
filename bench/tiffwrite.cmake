# TIFF writing against libvips' tiffsave.
add_executable(bench_tiffwrite ${CMAKE_CURRENT_SOURCE_DIR}/bench_tiffwrite.cpp)
target_link_libraries(bench_tiffwrite PRIVATE qor)
