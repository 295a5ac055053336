# The whole program in a car's layout: the browser in a namespace of its own
# across a veth pair, with Chromium's default flags, pairing twenty times in a row
# (each first frame within 3 s of the code), on a host with an uplink and on one
# without a default route; and a painted display. Each runs Quavel, a Chromium and
# the slot's Xvfb at once.
# product_x_watch comes from product.cmake, included after this file, under the
# same condition; the generator expression resolves it at generation time.
if(TARGET quavel AND TARGET quavel_media)
  function(quavel_car_test name)
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns node ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/car_pairing.mjs
        --quavel $<TARGET_FILE:quavel>
        --watcher $<TARGET_FILE:product_x_watch>
        ${ARGN}
        --artifacts ${PROJECT_BINARY_DIR}/artifacts/car
      WORKING_DIRECTORY ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 900 PROCESSORS 3)
  endfunction()
  foreach(_browser debian old)
    foreach(_uplink yes no)
      if(_uplink)
        set(_layout uplink)
      else()
        set(_layout no_route)
      endif()
      quavel_car_test(e2e_car_pairing_${_browser}_${_layout}
        --browser ${_browser} --uplink ${_uplink} --pairings 20 --paint no)
    endforeach()
  endforeach()
  if(TARGET abuse_painter)
    quavel_car_test(e2e_car_pairing_painted
      --browser debian --uplink yes --pairings 3 --paint yes --painter $<TARGET_FILE:abuse_painter>)
  endif()
endif()
