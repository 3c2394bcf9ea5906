# PNG and PFM through the binary against PIL, ImageMagick and oiiotool; damaged files.
lumatic_test(cli_pngpfm_tests pngpfm_test.cpp LIBS runlumatic)
add_dependencies(cli_pngpfm_tests lumatic)
