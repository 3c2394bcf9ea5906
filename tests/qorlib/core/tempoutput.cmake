# Where outputs are written: temporary files, links, devices, long names, ownership, signals.
lumatic_test(tempoutput_tests ${CMAKE_CURRENT_LIST_DIR}/tempoutput_test.cpp LIBS qor)
