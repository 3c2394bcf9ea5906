# Rendering from a reader at sizes that the reader cannot deliver itself: the renderer resamples.
lumatic_test(render_resample_tests ${CMAKE_CURRENT_LIST_DIR}/render_resample_test.cpp
             LIBS testsupport)
