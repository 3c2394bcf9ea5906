# Threads and codecs: six jobs on an 8192 x 4096 run-length picture, lumatic at one thread and at
# its default against vips at one thread and at its default, in the same run.
add_executable(bench_speed ${CMAKE_CURRENT_SOURCE_DIR}/bench_speed.cpp)
