# Virtual displays and their capture: the portable contracts, capture actor, frame
# mailbox, display factory and recovery, and their Xvfb/XShm realisations.
find_package(X11 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

target_sources(quavel_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/capture_contracts.cc)
target_link_libraries(quavel_media PUBLIC quavel_session)
