# Lens-flare removal, histogram matching and dequantization.
lumatic_test(correction_tests ${CMAKE_CURRENT_LIST_DIR}/pidequant_test.cpp
             ${CMAKE_CURRENT_LIST_DIR}/phistomatch_test.cpp ${CMAKE_CURRENT_LIST_DIR}/phdflare_test.cpp
             LIBS testsupport)
