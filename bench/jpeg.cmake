# JPEG writing against vips jpegsave and cjpeg; JPEG-HDR encode and decode times.
add_executable(bench_jpeg ${CMAKE_CURRENT_SOURCE_DIR}/bench_jpeg.cpp)
target_link_libraries(bench_jpeg PRIVATE jpeghdr qor)
target_compile_definitions(bench_jpeg PRIVATE LUMATIC_BIN="$<TARGET_FILE:lumatic>")
add_dependencies(bench_jpeg lumatic)
