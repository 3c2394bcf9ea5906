# Automatic white balance.
lumatic_test(whitebalance_tests ${CMAKE_CURRENT_LIST_DIR}/pwhitebal_test.cpp LIBS testsupport)
