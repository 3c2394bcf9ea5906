# The process's random sequence against the C library's rand().
lumatic_test(random_tests ${CMAKE_CURRENT_LIST_DIR}/prandom_test.cpp LIBS qor)
