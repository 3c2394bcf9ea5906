# The Radiance reader and writer, with the peer programs' pictures where those are installed.
lumatic_test(radiance_tests ${CMAKE_CURRENT_LIST_DIR}/pradiance_test.cpp LIBS qor testtools)
