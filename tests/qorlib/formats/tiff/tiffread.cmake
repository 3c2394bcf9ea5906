# The TIFF reader on files that libtiff writes in the test, on the crash corpus, and on the
# files of our TIFF writer.
lumatic_test(tiffread_tests ${CMAKE_CURRENT_LIST_DIR}/ptiffread_test.cpp LIBS qor testtools z)
target_compile_definitions(tiffread_tests PRIVATE
                           CORPUS_DIR="${CMAKE_SOURCE_DIR}/tests/crashers/tiff")
target_compile_definitions(tiffread_tests PRIVATE
                           EXIF_CORPUS_DIR="${CMAKE_SOURCE_DIR}/tests/crashers/tiff-exif")
