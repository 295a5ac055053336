# Fuzz targets of the signaling server's readers of outside input.
quavel_add_fuzzer(fuzz_http_request ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzzer.cc LIBS quavel_signaling_readers)
quavel_add_fuzzer(fuzz_ws_frame ${CMAKE_CURRENT_LIST_DIR}/ws_frame_fuzzer.cc LIBS quavel_signaling_readers)
