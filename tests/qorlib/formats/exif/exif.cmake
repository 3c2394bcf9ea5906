# The Exif interpretation over directories made by hand.
lumatic_test(exif_tests ${CMAKE_CURRENT_LIST_DIR}/pexif_test.cpp LIBS qor)
