# Included by ctest after the discovered tests. The tests named here measure
# the wire's timing against the real clock (when the first and the last byte
# of a write arrive, how soon a greeting follows the answer byte), so they run
# alone: tests running beside them on a small machine would stretch what they
# measure. So do the transfers to rb from lrzsz: it keeps its own clock and
# gives up on a block when a tenth of a second passes between two of its bytes,
# which a busy machine's scheduler alone can cause. Every other test waits on
# the simulated motor's clock and may share the machine.
set(fw_run_alone "^SerialLineTest\\.PseudoTerminal|^SimMotorTest\\.WireTime|/CatchByAnswerByte\\.|/YmodemAgainstRb\\.")
foreach(fw_test IN LISTS flashwright_tests_TESTS paramvault_tests_TESTS paramvault_host_tests_TESTS)
  if(fw_test MATCHES "${fw_run_alone}")
    set_tests_properties("${fw_test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
