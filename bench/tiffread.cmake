# TIFF reading (float, 16-bit LZW, LogLuv) to Radiance pictures by the whole process, against
# libvips in the same run.
add_executable(bench_tiffread ${CMAKE_CURRENT_SOURCE_DIR}/bench_tiffread.cpp)
target_link_libraries(bench_tiffread PRIVATE lumatic_tiff)
target_compile_definitions(bench_tiffread PRIVATE LUMATIC_BIN="$<TARGET_FILE:lumatic>")
add_dependencies(bench_tiffread lumatic)
