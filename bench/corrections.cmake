# The corrections against ImageMagick -auto-level and vips hist_match, whole process.
add_executable(bench_corrections ${CMAKE_CURRENT_SOURCE_DIR}/bench_corrections.cpp)
