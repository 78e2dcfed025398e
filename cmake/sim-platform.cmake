# The core on the simulated platform: the same sources, with the simulated
# clock, lock, signal and threads (PROBELINK_PLATFORM_SIM in the platform
# headers), the simulated sockets and serial ports in place of the POSIX
# ones, and settings files in memory (emptied at each run); the rest of the
# POSIX layer runs as it is (the log's files, the module path, the driver
# library's loading). Nothing of it is in the shipped library.
add_library(probelink_core_sim STATIC ${PROBELINK_CORE_SOURCES}
  src/platform/ini_text.cpp
  src/platform/posix/module_path.cpp
  src/platform/sim_net/profile.cpp
  src/platform/posix/ui.cpp
  src/platform/posix/system.cpp
  src/platform/posix/dynamic_library.cpp
  src/platform/sim_net/socket.cpp
  src/platform/sim_net/serial_port.cpp
  src/platform/sim_net/usb_device.cpp
  src/platform/sim_net/sync.cpp)
target_include_directories(probelink_core_sim PUBLIC src include)
target_compile_definitions(probelink_core_sim PUBLIC PROBELINK_PLATFORM_SIM)
target_link_libraries(probelink_core_sim PUBLIC probelink_sim_platform ${CMAKE_DL_LIBS})
# Under the fuzzer the library's edges are the coverage; its comparisons are
# not traced. The fuzz input over this core is a seed and the scheduler's
# choices, which never meet a comparison as they are, so the values that a
# traced comparison hands the mutator mean nothing here, and tracing them at
# every comparison costs a sixth of the run.
if(PROBELINK_SANITIZE MATCHES "fuzzer")
  target_compile_options(probelink_core_sim PRIVATE -fno-sanitize-coverage=trace-cmp)
endif()

# The simulated USB probe's driver library, under the name the library looks
# for; its exports call the simulated platform of the program that loads it,
# which therefore exports its symbols (ENABLE_EXPORTS).
add_library(sim_usb_driver SHARED tests/simulator/usb_driver.cpp)
set_target_properties(sim_usb_driver PROPERTIES OUTPUT_NAME usbbrix CXX_VISIBILITY_PRESET hidden
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/sim-usb)

# The simulator: seeds of scenarios over the whole library.
add_executable(simulator tests/simulator/simulator.cpp)
target_include_directories(simulator PRIVATE tests)
target_link_libraries(simulator PRIVATE probelink_core_sim)
target_compile_definitions(simulator PRIVATE SIM_USB_DRIVER="$<TARGET_FILE:sim_usb_driver>")
add_dependencies(simulator sim_usb_driver)
set_target_properties(simulator PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin ENABLE_EXPORTS ON)
# 100,000 seeds in ten runs side by side.
foreach(k RANGE 0 9)
  math(EXPR from "${k} * 10000 + 1")
  add_test(NAME simulator_seeds_${k} COMMAND simulator --seeds ${from} 10000)
  set_tests_properties(simulator_seeds_${k} PROPERTIES LABELS sim)
endforeach()

# The fuzz target over the simulated platform (preset fuzz): the input drives
# the scenario and every choice of the scheduler.
if(PROBELINK_FUZZ)
  add_executable(sim_fuzz tests/simulator/simulator.cpp)
  target_compile_definitions(sim_fuzz PRIVATE SIMULATOR_FUZZ)
  target_include_directories(sim_fuzz PRIVATE tests)
  target_link_libraries(sim_fuzz PRIVATE probelink_core_sim)
  target_compile_definitions(sim_fuzz PRIVATE SIM_USB_DRIVER="$<TARGET_FILE:sim_usb_driver>")
  add_dependencies(sim_fuzz sim_usb_driver)
  set_target_properties(sim_fuzz PROPERTIES ENABLE_EXPORTS ON)
  # The harness's own branches count as coverage (which acts of the probe
  # and which checks ran); its comparisons are not traced, for they run over
  # every byte of every reply.
  target_compile_options(sim_fuzz PRIVATE -fsanitize=fuzzer -fno-sanitize-coverage=trace-cmp)
  target_link_options(sim_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(sim_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
