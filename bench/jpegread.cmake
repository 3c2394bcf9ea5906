# JPEG decoding, whole process, against djpeg and vips copy / vips thumbnail.
add_executable(bench_jpegread ${CMAKE_CURRENT_SOURCE_DIR}/bench_jpegread.cpp)
target_compile_definitions(bench_jpegread PRIVATE LUMATIC_BIN="$<TARGET_FILE:lumatic>")
add_dependencies(bench_jpegread lumatic)
