# Tone mapping against pfstools: bench_tmo LUMATIC MAKESAMPLE [folder] [largest width]
add_executable(bench_tmo ${CMAKE_CURRENT_SOURCE_DIR}/bench_tmo.cpp)
