# Ordered row jobs: items made on the pool and taken in order through a ring of slots.
lumatic_test(rowordered_tests ${CMAKE_CURRENT_LIST_DIR}/prowordered_test.cpp LIBS qor)
